// Interpolates parameter 0's x and y, scales them by 10^6 (past 16 bits, negative on the left
// and top) and converts them to integers; V_CVT_PK_U16_U32 packs them, and 0x12345 and 7, into
// 16-bit pairs exported compressed to MRT0: the target keeps each value's low 16 bits.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_mul_f32 v2, 0x49742400, v2
  v_mul_f32 v3, 0x49742400, v3
  v_cvt_i32_f32 v2, v2
  v_cvt_i32_f32 v3, v3
  v_mov_b32 v4, 0x12345
  v_mov_b32 v5, 7
  v_cvt_pk_u16_u32 v6, v2, v3
  v_cvt_pk_u16_u32 v7, v4, v5
  exp mrt0 v6, v6, v7, v7 done compr vm
  s_endpgm
