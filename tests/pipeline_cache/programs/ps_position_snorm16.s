// As ps_position_colour, exported as two packed 16-bit snorm pairs.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_mov_b32 v4, 0
  v_mov_b32 v5, 1.0
  v_cvt_pknorm_i16_f32 v6, v2, v3
  v_cvt_pknorm_i16_f32 v7, v4, v5
  exp mrt0 v6, v6, v7, v7 done compr vm
  s_endpgm
