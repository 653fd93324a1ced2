// As vs_buffer_position (V# in s[0:3]), and samples the texture (T# in s[4:11], S# in
// s[12:15]) at (0.5, 0.5), exporting the texel as parameter 1.
  buffer_load_format_xy v[4:5], v0, s[0:3], 0 idxen
  v_mov_b32 v10, 0.5
  v_mov_b32 v11, 0.5
  image_sample_lz v[12:15], v[10:11], s[4:11], s[12:15] dmask:0xf
  s_waitcnt vmcnt(0)
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  v_mad_f32 v8, v4, 0.5, 0.5
  v_mad_f32 v9, v5, 0.5, 0.5
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v6, v7
  exp param1 v12, v13, v14, v15
  s_endpgm
