// Interpolates parameter 0's x and y and exports them as signed integers to MRT0: x and y
// times 2^20 (past 16 bits, negative on the left and top), then 7 and -5.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_mul_f32 v2, 0x49800000, v2
  v_mul_f32 v3, 0x49800000, v3
  v_cvt_i32_f32 v2, v2
  v_cvt_i32_f32 v3, v3
  v_mov_b32 v4, 7
  v_mov_b32 v5, -5
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
