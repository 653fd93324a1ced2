// The fetch shader of the benchmark's draw: a position from the V# in s[8:11] into v[4:5] and a
// texture coordinate from the V# in s[12:15] into v[6:7], both indexed by the vertex index.
  buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
  buffer_load_format_xy v[6:7], v0, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
