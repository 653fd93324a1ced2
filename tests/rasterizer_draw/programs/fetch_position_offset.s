// A fetch shader that adds the vertex offset in user data s12 to the vertex index, then loads
// a two-float position from the V# in s[8:11] into v[4:5].
  v_add_i32 v0, vcc, s12, v0
  buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
