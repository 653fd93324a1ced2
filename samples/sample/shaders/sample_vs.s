// Loads vertex (x, y, u, v) from the V# in s[0:3] by the vertex index; exports (x, y, 0, 1) as
// the position and (u, v, 0, 1) as parameter 0.
  buffer_load_format_xyzw v[4:7], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_mov_b32 v8, 0
  v_mov_b32 v9, 1.0
  exp pos0 v4, v5, v8, v9 done
  exp param0 v6, v7, v8, v9
  s_endpgm
