// As vs_position_param, for a position fetched as integers 1024 times too large.
  s_swappc_b64 s[0:1], s[2:3]
  v_mul_f32 v4, 0x3a800000, v4
  v_mul_f32 v5, 0x3a800000, v5
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  exp pos0 v4, v5, v6, v7 done
  exp param0 v4, v5, v6, v7
  s_endpgm
