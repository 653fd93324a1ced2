// Interpolates parameter 0's x and y and exports them as integers (x and y times 200, then
// 7 and 200) to MRT5, an unsigned-integer target.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_mul_f32 v2, 0x43480000, v2
  v_mul_f32 v3, 0x43480000, v3
  v_cvt_u32_f32 v2, v2
  v_cvt_u32_f32 v3, v3
  v_mov_b32 v4, 7
  v_mov_b32 v5, 0xc8
  exp mrt5 v2, v3, v4, v5 done vm
  s_endpgm
