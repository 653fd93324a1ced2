// Packed math, SDWA, DPP and the 16-bit operations, assembled for gfx1010 (wave64) at
// build time. Two-word VOP3 words of that generation are moved to this decoder's VOP3
// layout by the test before decoding (see corpus_test.cpp).
v_cmp_lt_i16 vcc, v1, v2
v_cmp_lt_i16_e64 s[4:5], v1, v2
v_cmp_eq_i16 vcc, v1, v2
v_cmp_eq_i16_e64 s[4:5], v1, v2
v_cmp_le_i16 vcc, v1, v2
v_cmp_le_i16_e64 s[4:5], v1, v2
v_cmp_gt_i16 vcc, v1, v2
v_cmp_gt_i16_e64 s[4:5], v1, v2
v_cmp_ne_i16 vcc, v1, v2
v_cmp_ne_i16_e64 s[4:5], v1, v2
v_cmp_ge_i16 vcc, v1, v2
v_cmp_ge_i16_e64 s[4:5], v1, v2
v_cmp_eq_u16 vcc, v1, v2
v_cmp_le_u16 vcc, v1, v2
v_cmp_gt_u16 vcc, v1, v2
v_cmp_ne_u16 vcc, v1, v2
v_cmp_ge_u16 vcc, v1, v2
v_cmp_f_f16 vcc, v1, v2
v_cmp_f_f16_e64 s[4:5], v1, v2
v_cmp_lt_f16 vcc, v1, v2
v_cmp_lt_f16_e64 s[4:5], v1, v2
v_cmp_eq_f16 vcc, v1, v2
v_cmp_eq_f16_e64 s[4:5], v1, v2
v_cmp_le_f16 vcc, v1, v2
v_cmp_le_f16_e64 s[4:5], v1, v2
v_cmp_gt_f16 vcc, v1, v2
v_cmp_gt_f16_e64 s[4:5], v1, v2
v_cmp_lg_f16 vcc, v1, v2
v_cmp_lg_f16_e64 s[4:5], v1, v2
v_cmp_ge_f16 vcc, v1, v2
v_cmp_ge_f16_e64 s[4:5], v1, v2
v_cmp_o_f16 vcc, v1, v2
v_cmp_o_f16_e64 s[4:5], v1, v2
v_add_f16 v1, v2, v3
v_add_f16_e64 v1, v2, v3
v_sub_f16 v1, v2, v3
v_sub_f16_e64 v1, v2, v3
v_mul_f16 v1, v2, v3
v_mul_f16_e64 v1, v2, v3
v_max_f16 v1, v2, v3
v_max_f16_e64 v1, v2, v3
v_min_f16 v1, v2, v3
v_min_f16_e64 v1, v2, v3
v_ldexp_f16_e64 v1, v2, v3
v_cvt_f16_f32 v1, v2
v_cvt_f16_f32_e64 v1, v2
v_cvt_f32_f16 v1, v2
v_cvt_f32_f16_e64 v1, v2
v_rcp_f16 v1, v2
v_rcp_f16_e64 v1, v2
v_sqrt_f16 v1, v2
v_sqrt_f16_e64 v1, v2
v_sad_u16 v1, v2, v3, v4
v_add_nc_u16 v1, v2, v3
v_ashrrev_i16 v1, v2, v3
v_add_nc_i16 v1, v2, v3
v_sub_nc_i16 v1, v2, v3
v_lshl_add_u32 v1, v2, v3, v4
v_add_lshl_u32 v1, v2, v3, v4
v_min3_f16 v1, v2, v3, v4
v_max3_f16 v1, v2, v3, v4
v_med3_f16 v1, v2, v3, v4
v_mad_i16 v1, v2, v3, v4
v_add3_u32 v1, v2, v3, v4
v_lshl_or_b32 v1, v2, v3, v4
v_and_or_b32 v1, v2, v3, v4
v_or3_b32 v1, v2, v3, v4
v_pk_mad_i16 v1, v2, v3, v4
v_pk_mul_lo_u16 v1, v2, v3
v_pk_add_i16 v1, v2, v3
v_pk_sub_i16 v1, v2, v3
v_pk_lshlrev_b16 v1, v2, v3
v_pk_lshrrev_b16 v1, v2, v3
v_pk_ashrrev_i16 v1, v2, v3
v_pk_max_i16 v1, v2, v3
v_pk_min_i16 v1, v2, v3
v_pk_mad_u16 v1, v2, v3, v4
v_pk_add_u16 v1, v2, v3
v_pk_sub_u16 v1, v2, v3
v_pk_max_u16 v1, v2, v3
v_pk_min_u16 v1, v2, v3
v_pk_fma_f16 v1, v2, v3, v4
v_pk_add_f16 v1, v2, v3
v_pk_mul_f16 v1, v2, v3
v_pk_min_f16 v1, v2, v3
v_pk_max_f16 v1, v2, v3
v_fma_mix_f32 v1, v2, v3, v4
v_fma_mixlo_f16 v1, v2, v3, v4
v_fma_mixhi_f16 v1, v2, v3, v4
v_lshrrev_b16 v1, v2, v3
v_lshlrev_b16 v1, 5, v3
v_pk_add_f16 v1, v2, v3 op_sel:[1,0] op_sel_hi:[0,1] neg_lo:[1,0] neg_hi:[0,1] clamp
v_pk_fma_f16 v1, v2, v3, v4 op_sel:[0,1,1] op_sel_hi:[1,0,1] neg_lo:[0,0,1]
v_pk_mad_u16 v255, v2, 1, s3 op_sel_hi:[0,0,0]
v_pk_mul_lo_u16 v1, s2, -1
v_fma_mix_f32 v1, v2, v3, v4 op_sel_hi:[1,0,1]
v_fma_mixhi_f16 v1, -v2, v3, v4 op_sel:[1,0,0] op_sel_hi:[1,1,1] clamp
v_add_f32_sdwa v1, v2, v3 dst_sel:WORD_1 dst_unused:UNUSED_PAD src0_sel:BYTE_0 src1_sel:DWORD
v_add_f32_sdwa v1, s2, v3 dst_sel:DWORD dst_unused:UNUSED_PRESERVE src0_sel:BYTE_1 src1_sel:WORD_0
v_add_f32_sdwa v1, v2, s3 dst_sel:BYTE_3 dst_unused:UNUSED_SEXT src0_sel:BYTE_2 src1_sel:BYTE_3
v_mul_f32_sdwa v1, -v2, |v3| clamp dst_sel:BYTE_1 dst_unused:UNUSED_PAD src0_sel:WORD_1 src1_sel:WORD_0
v_mov_b32_sdwa v1, sext(v2) dst_sel:BYTE_0 dst_unused:UNUSED_SEXT src0_sel:WORD_1
v_cvt_f32_i32_sdwa v1, sext(v2) dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:BYTE_3
v_cmp_lt_f32_sdwa vcc, v1, v2 src0_sel:WORD_0 src1_sel:BYTE_2
v_cmp_lt_f32_sdwa s[4:5], -|v1|, s2 src0_sel:WORD_0 src1_sel:BYTE_2
v_cmp_eq_u32_sdwa s[100:101], sext(v1), v2 src0_sel:BYTE_0 src1_sel:DWORD
v_mov_b32_dpp v1, v2 quad_perm:[0,1,2,3] row_mask:0xf bank_mask:0xf
v_mov_b32_dpp v1, v2 quad_perm:[3,2,1,0] row_mask:0x1 bank_mask:0x2
v_add_f32_dpp v1, -v2, |v3| row_shl:4 row_mask:0xa bank_mask:0x5 bound_ctrl:0
v_add_f32_dpp v1, |v2|, -v3 row_shr:1 row_mask:0xf bank_mask:0xf
v_mov_b32_dpp v1, v2 row_ror:15 row_mask:0xf bank_mask:0xf
v_mov_b32_dpp v1, v2 row_mirror row_mask:0xf bank_mask:0xf
v_mov_b32_dpp v1, v2 row_half_mirror row_mask:0xf bank_mask:0xf
v_mov_b32 v1, 0.15915494
v_add_f16 v1, 0x1234, v2
v_mad_i16 v1, -1, v3, 2
