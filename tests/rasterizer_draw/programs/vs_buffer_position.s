// Loads a two-float position from the V# in user data s[0:3], indexed by the vertex index, and
// exports it (z 0, w 1) as the position and parameter 0 = (x * 0.5 + 0.5, y * 0.5 + 0.5, 0, 1).
  buffer_load_format_xy v[4:5], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  v_mad_f32 v8, v4, 0.5, 0.5
  v_mad_f32 v9, v5, 0.5, 0.5
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v6, v7
  s_endpgm
