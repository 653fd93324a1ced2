// A fetch shader: a two-float position from the V# in user data s[8:11], indexed by the vertex
// index, into v[4:5].
  buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
