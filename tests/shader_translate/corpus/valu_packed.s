// Packed, mixed-precision and 16-bit rows over the inputs v0 and v1, results in v2-v13.
// This generation's assembler has no VOP3P forms: the words are llvm-mc-14's for gfx1010 in
// wave64 (-mattr=+wavefrontsize64), with the source line beside each.
  s_mov_b32 vcc_hi, 0x1234
  .long 0xCC0A4002, 0x18020300 // v_pk_add_u16 v2, v0, v1
  .long 0xCC03C003, 0x18020300 // v_pk_sub_i16 v3, v0, v1 clamp
  .long 0xCC044004, 0x18020101 // v_pk_lshlrev_b16 v4, v1, v0
  .long 0xCC094005, 0x1C0A0300 // v_pk_mad_u16 v5, v0, v1, v2
  .long 0xCC0E4006, 0x1C0A0300 // v_pk_fma_f16 v6, v0, v1, v2
  .long 0xCC0C4007, 0x18020300 // v_pk_max_u16 v7, v0, v1
  .long 0xCC200008, 0x1C0A0300 // v_fma_mix_f32 v8, v0, v1, v2 op_sel_hi:[1,1,0]
  .long 0xCC210009, 0x04220300 // v_fma_mixlo_f16 v9, v0, v1, v8
  .long 0xCC220009, 0x04220300 // v_fma_mixhi_f16 v9, v0, v1, v8
  .long 0x64140300 // v_add_f16_e32 v10, v0, v1
  .long 0x6A160300 // v_mul_f16_e32 v11, v0, v1
  .long 0xCC01400C, 0x18020300 // v_pk_mul_lo_u16 v12, v0, v1
  .long 0xCC11400D, 0x18020300 // v_pk_min_f16 v13, v0, v1
  s_endpgm
