// Loads a two-float position from the V# in user data s[0:3], indexed by the vertex index, adds
// dwords 4-5 of the constant record behind the V# in s[4:7] to it and exports it (z 0, w 1) as
// the position and as parameter 0.
  s_buffer_load_dwordx8 s[8:15], s[4:7], 0x0
  buffer_load_format_xy v[4:5], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_add_f32 v4, s12, v4
  v_add_f32 v5, s13, v5
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  exp pos0 v4, v5, v6, v7 done
  exp param0 v4, v5, v6, v7
  s_endpgm
