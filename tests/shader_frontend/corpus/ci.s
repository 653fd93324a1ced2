// One or more instructions per opcode of every encoding, assembled for bonaire at build time.
// The decoder's text of each must match the assembler's own listing.
s_add_u32 s4, s8, s12
s_sub_u32 s4, s8, s12
s_add_i32 s4, s8, s12
s_sub_i32 s4, s8, s12
s_addc_u32 s4, s8, s12
s_subb_u32 s4, s8, s12
s_min_i32 s4, s8, s12
s_min_u32 s4, s8, s12
s_max_i32 s4, s8, s12
s_max_u32 s4, s8, s12
s_cselect_b32 s4, s8, s12
s_cselect_b64 s[4:5], s[8:9], s[12:13]
s_and_b32 s4, s8, s12
s_and_b64 s[4:5], s[8:9], s[12:13]
s_or_b32 s4, s8, s12
s_or_b64 s[4:5], s[8:9], s[12:13]
s_xor_b32 s4, s8, s12
s_xor_b64 s[4:5], s[8:9], s[12:13]
s_andn2_b32 s4, s8, s12
s_andn2_b64 s[4:5], s[8:9], s[12:13]
s_orn2_b32 s4, s8, s12
s_orn2_b64 s[4:5], s[8:9], s[12:13]
s_nand_b32 s4, s8, s12
s_nand_b64 s[4:5], s[8:9], s[12:13]
s_nor_b32 s4, s8, s12
s_nor_b64 s[4:5], s[8:9], s[12:13]
s_xnor_b32 s4, s8, s12
s_xnor_b64 s[4:5], s[8:9], s[12:13]
s_lshl_b32 s4, s8, s12
s_lshl_b64 s[4:5], s[8:9], s12
s_lshr_b32 s4, s8, s12
s_lshr_b64 s[4:5], s[8:9], s12
s_ashr_i32 s4, s8, s12
s_ashr_i64 s[4:5], s[8:9], s12
s_bfm_b32 s4, s8, s12
s_bfm_b64 s[4:5], s8, s12
s_mul_i32 s4, s8, s12
s_bfe_u32 s4, s8, s12
s_bfe_i32 s4, s8, s12
s_bfe_u64 s[4:5], s[8:9], s12
s_bfe_i64 s[4:5], s[8:9], s12
s_absdiff_i32 s4, s8, s12
s_movk_i32 s1, 0x1234
s_cmovk_i32 s1, 0x1236
s_cmpk_eq_i32 s1, 0x1237
s_cmpk_lg_i32 s1, 0x1238
s_cmpk_gt_i32 s1, 0x1239
s_cmpk_ge_i32 s1, 0x123a
s_cmpk_lt_i32 s1, 0x123b
s_cmpk_le_i32 s1, 0x123c
s_cmpk_eq_u32 s1, 0x123d
s_cmpk_lg_u32 s1, 0x123e
s_cmpk_gt_u32 s1, 0x123f
s_cmpk_ge_u32 s1, 0x1240
s_cmpk_lt_u32 s1, 0x1241
s_cmpk_le_u32 s1, 0x1242
s_addk_i32 s1, 0x1243
s_mulk_i32 s1, 0x1244
s_getreg_b32 s1, hwreg(HW_REG_MODE)
s_setreg_b32 hwreg(HW_REG_STATUS, 3, 5), s1
s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x1234
s_mov_b32 s2, s6
s_mov_b64 s[2:3], s[6:7]
s_cmov_b32 s2, s6
s_cmov_b64 s[2:3], s[6:7]
s_not_b32 s2, s6
s_not_b64 s[2:3], s[6:7]
s_wqm_b32 s2, s6
s_wqm_b64 s[2:3], s[6:7]
s_brev_b32 s2, s6
s_brev_b64 s[2:3], s[6:7]
s_bcnt0_i32_b32 s2, s6
s_bcnt0_i32_b64 s2, s[6:7]
s_bcnt1_i32_b32 s2, s6
s_bcnt1_i32_b64 s2, s[6:7]
s_ff0_i32_b32 s2, s6
s_ff0_i32_b64 s2, s[6:7]
s_ff1_i32_b32 s2, s6
s_ff1_i32_b64 s2, s[6:7]
s_flbit_i32_b32 s2, s6
s_flbit_i32_b64 s2, s[6:7]
s_flbit_i32 s2, s6
s_flbit_i32_i64 s2, s[6:7]
s_sext_i32_i8 s2, s6
s_sext_i32_i16 s2, s6
s_bitset0_b32 s2, s5
s_bitset0_b64 s[2:3], s5
s_bitset1_b32 s2, s5
s_bitset1_b64 s[2:3], s5
s_getpc_b64 s[2:3]
s_setpc_b64 s[2:3]
s_swappc_b64 s[2:3], s[6:7]
s_rfe_b64 s[2:3]
s_and_saveexec_b64 s[2:3], s[6:7]
s_or_saveexec_b64 s[2:3], s[6:7]
s_xor_saveexec_b64 s[2:3], s[6:7]
s_andn2_saveexec_b64 s[2:3], s[6:7]
s_orn2_saveexec_b64 s[2:3], s[6:7]
s_nand_saveexec_b64 s[2:3], s[6:7]
s_nor_saveexec_b64 s[2:3], s[6:7]
s_xnor_saveexec_b64 s[2:3], s[6:7]
s_quadmask_b32 s2, s6
s_quadmask_b64 s[2:3], s[6:7]
s_movrels_b32 s2, s6
s_movrels_b64 s[2:3], s[6:7]
s_movreld_b32 s2, s6
s_movreld_b64 s[2:3], s[6:7]
s_abs_i32 s2, s6
s_cmp_eq_i32 s1, s2
s_cmp_lg_i32 s1, s2
s_cmp_gt_i32 s1, s2
s_cmp_ge_i32 s1, s2
s_cmp_lt_i32 s1, s2
s_cmp_le_i32 s1, s2
s_cmp_eq_u32 s1, s2
s_cmp_lg_u32 s1, s2
s_cmp_gt_u32 s1, s2
s_cmp_ge_u32 s1, s2
s_cmp_lt_u32 s1, s2
s_cmp_le_u32 s1, s2
s_bitcmp0_b32 s2, s5
s_bitcmp1_b32 s2, s5
s_bitcmp0_b64 s[2:3], s5
s_bitcmp1_b64 s[2:3], s5
s_nop 1
s_endpgm
s_branch -3
s_cbranch_scc0 -3
s_cbranch_scc1 -3
s_cbranch_vccz -3
s_cbranch_vccnz -3
s_cbranch_execz -3
s_cbranch_execnz -3
s_barrier
s_waitcnt vmcnt(1) lgkmcnt(2)
s_sethalt 1
s_sleep 1
s_setprio 1
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 1)
s_sendmsghalt sendmsg(MSG_GS, GS_OP_EMIT, 1)
s_trap 1
s_icache_inv
s_incperflevel 1
s_decperflevel 1
s_ttracedata
s_cbranch_cdbgsys -3
s_cbranch_cdbguser -3
s_cbranch_cdbgsys_or_user -3
s_cbranch_cdbgsys_and_user -3
v_cmp_f_f32 vcc, v1, v3
v_cmp_lt_f32 vcc, v1, v3
v_cmp_eq_f32 vcc, v1, v3
v_cmp_le_f32 vcc, v1, v3
v_cmp_gt_f32 vcc, v1, v3
v_cmp_lg_f32 vcc, v1, v3
v_cmp_ge_f32 vcc, v1, v3
v_cmp_o_f32 vcc, v1, v3
v_cmp_u_f32 vcc, v1, v3
v_cmp_nge_f32 vcc, v1, v3
v_cmp_nlg_f32 vcc, v1, v3
v_cmp_ngt_f32 vcc, v1, v3
v_cmp_nle_f32 vcc, v1, v3
v_cmp_neq_f32 vcc, v1, v3
v_cmp_nlt_f32 vcc, v1, v3
v_cmp_tru_f32 vcc, v1, v3
v_cmpx_f_f32 vcc, v1, v3
v_cmpx_lt_f32 vcc, v1, v3
v_cmpx_eq_f32 vcc, v1, v3
v_cmpx_le_f32 vcc, v1, v3
v_cmpx_gt_f32 vcc, v1, v3
v_cmpx_lg_f32 vcc, v1, v3
v_cmpx_ge_f32 vcc, v1, v3
v_cmpx_o_f32 vcc, v1, v3
v_cmpx_u_f32 vcc, v1, v3
v_cmpx_nge_f32 vcc, v1, v3
v_cmpx_nlg_f32 vcc, v1, v3
v_cmpx_ngt_f32 vcc, v1, v3
v_cmpx_nle_f32 vcc, v1, v3
v_cmpx_neq_f32 vcc, v1, v3
v_cmpx_nlt_f32 vcc, v1, v3
v_cmpx_tru_f32 vcc, v1, v3
v_cmp_f_f64 vcc, v[1:2], v[3:4]
v_cmp_lt_f64 vcc, v[1:2], v[3:4]
v_cmp_eq_f64 vcc, v[1:2], v[3:4]
v_cmp_le_f64 vcc, v[1:2], v[3:4]
v_cmp_gt_f64 vcc, v[1:2], v[3:4]
v_cmp_lg_f64 vcc, v[1:2], v[3:4]
v_cmp_ge_f64 vcc, v[1:2], v[3:4]
v_cmp_o_f64 vcc, v[1:2], v[3:4]
v_cmp_u_f64 vcc, v[1:2], v[3:4]
v_cmp_nge_f64 vcc, v[1:2], v[3:4]
v_cmp_nlg_f64 vcc, v[1:2], v[3:4]
v_cmp_ngt_f64 vcc, v[1:2], v[3:4]
v_cmp_nle_f64 vcc, v[1:2], v[3:4]
v_cmp_neq_f64 vcc, v[1:2], v[3:4]
v_cmp_nlt_f64 vcc, v[1:2], v[3:4]
v_cmp_tru_f64 vcc, v[1:2], v[3:4]
v_cmpx_f_f64 vcc, v[1:2], v[3:4]
v_cmpx_lt_f64 vcc, v[1:2], v[3:4]
v_cmpx_eq_f64 vcc, v[1:2], v[3:4]
v_cmpx_le_f64 vcc, v[1:2], v[3:4]
v_cmpx_gt_f64 vcc, v[1:2], v[3:4]
v_cmpx_lg_f64 vcc, v[1:2], v[3:4]
v_cmpx_ge_f64 vcc, v[1:2], v[3:4]
v_cmpx_o_f64 vcc, v[1:2], v[3:4]
v_cmpx_u_f64 vcc, v[1:2], v[3:4]
v_cmpx_nge_f64 vcc, v[1:2], v[3:4]
v_cmpx_nlg_f64 vcc, v[1:2], v[3:4]
v_cmpx_ngt_f64 vcc, v[1:2], v[3:4]
v_cmpx_nle_f64 vcc, v[1:2], v[3:4]
v_cmpx_neq_f64 vcc, v[1:2], v[3:4]
v_cmpx_nlt_f64 vcc, v[1:2], v[3:4]
v_cmpx_tru_f64 vcc, v[1:2], v[3:4]
v_cmps_f_f32 vcc, v1, v3
v_cmps_lt_f32 vcc, v1, v3
v_cmps_eq_f32 vcc, v1, v3
v_cmps_le_f32 vcc, v1, v3
v_cmps_gt_f32 vcc, v1, v3
v_cmps_lg_f32 vcc, v1, v3
v_cmps_ge_f32 vcc, v1, v3
v_cmps_o_f32 vcc, v1, v3
v_cmps_u_f32 vcc, v1, v3
v_cmps_nge_f32 vcc, v1, v3
v_cmps_nlg_f32 vcc, v1, v3
v_cmps_ngt_f32 vcc, v1, v3
v_cmps_nle_f32 vcc, v1, v3
v_cmps_neq_f32 vcc, v1, v3
v_cmps_nlt_f32 vcc, v1, v3
v_cmps_tru_f32 vcc, v1, v3
v_cmpsx_f_f32 vcc, v1, v3
v_cmpsx_lt_f32 vcc, v1, v3
v_cmpsx_eq_f32 vcc, v1, v3
v_cmpsx_le_f32 vcc, v1, v3
v_cmpsx_gt_f32 vcc, v1, v3
v_cmpsx_lg_f32 vcc, v1, v3
v_cmpsx_ge_f32 vcc, v1, v3
v_cmpsx_o_f32 vcc, v1, v3
v_cmpsx_u_f32 vcc, v1, v3
v_cmpsx_nge_f32 vcc, v1, v3
v_cmpsx_nlg_f32 vcc, v1, v3
v_cmpsx_ngt_f32 vcc, v1, v3
v_cmpsx_nle_f32 vcc, v1, v3
v_cmpsx_neq_f32 vcc, v1, v3
v_cmpsx_nlt_f32 vcc, v1, v3
v_cmpsx_tru_f32 vcc, v1, v3
v_cmps_f_f64 vcc, v[1:2], v[3:4]
v_cmps_lt_f64 vcc, v[1:2], v[3:4]
v_cmps_eq_f64 vcc, v[1:2], v[3:4]
v_cmps_le_f64 vcc, v[1:2], v[3:4]
v_cmps_gt_f64 vcc, v[1:2], v[3:4]
v_cmps_lg_f64 vcc, v[1:2], v[3:4]
v_cmps_ge_f64 vcc, v[1:2], v[3:4]
v_cmps_o_f64 vcc, v[1:2], v[3:4]
v_cmps_u_f64 vcc, v[1:2], v[3:4]
v_cmps_nge_f64 vcc, v[1:2], v[3:4]
v_cmps_nlg_f64 vcc, v[1:2], v[3:4]
v_cmps_ngt_f64 vcc, v[1:2], v[3:4]
v_cmps_nle_f64 vcc, v[1:2], v[3:4]
v_cmps_neq_f64 vcc, v[1:2], v[3:4]
v_cmps_nlt_f64 vcc, v[1:2], v[3:4]
v_cmps_tru_f64 vcc, v[1:2], v[3:4]
v_cmpsx_f_f64 vcc, v[1:2], v[3:4]
v_cmpsx_lt_f64 vcc, v[1:2], v[3:4]
v_cmpsx_eq_f64 vcc, v[1:2], v[3:4]
v_cmpsx_le_f64 vcc, v[1:2], v[3:4]
v_cmpsx_gt_f64 vcc, v[1:2], v[3:4]
v_cmpsx_lg_f64 vcc, v[1:2], v[3:4]
v_cmpsx_ge_f64 vcc, v[1:2], v[3:4]
v_cmpsx_o_f64 vcc, v[1:2], v[3:4]
v_cmpsx_u_f64 vcc, v[1:2], v[3:4]
v_cmpsx_nge_f64 vcc, v[1:2], v[3:4]
v_cmpsx_nlg_f64 vcc, v[1:2], v[3:4]
v_cmpsx_ngt_f64 vcc, v[1:2], v[3:4]
v_cmpsx_nle_f64 vcc, v[1:2], v[3:4]
v_cmpsx_neq_f64 vcc, v[1:2], v[3:4]
v_cmpsx_nlt_f64 vcc, v[1:2], v[3:4]
v_cmpsx_tru_f64 vcc, v[1:2], v[3:4]
v_cmp_f_i32 vcc, v1, v3
v_cmp_lt_i32 vcc, v1, v3
v_cmp_eq_i32 vcc, v1, v3
v_cmp_le_i32 vcc, v1, v3
v_cmp_gt_i32 vcc, v1, v3
v_cmp_ne_i32 vcc, v1, v3
v_cmp_ge_i32 vcc, v1, v3
v_cmp_t_i32 vcc, v1, v3
v_cmp_class_f32 vcc, v1, v3
v_cmpx_f_i32 vcc, v1, v3
v_cmpx_lt_i32 vcc, v1, v3
v_cmpx_eq_i32 vcc, v1, v3
v_cmpx_le_i32 vcc, v1, v3
v_cmpx_gt_i32 vcc, v1, v3
v_cmpx_ne_i32 vcc, v1, v3
v_cmpx_ge_i32 vcc, v1, v3
v_cmpx_t_i32 vcc, v1, v3
v_cmpx_class_f32 vcc, v1, v3
v_cmp_f_i64 vcc, v[1:2], v[3:4]
v_cmp_lt_i64 vcc, v[1:2], v[3:4]
v_cmp_eq_i64 vcc, v[1:2], v[3:4]
v_cmp_le_i64 vcc, v[1:2], v[3:4]
v_cmp_gt_i64 vcc, v[1:2], v[3:4]
v_cmp_ne_i64 vcc, v[1:2], v[3:4]
v_cmp_ge_i64 vcc, v[1:2], v[3:4]
v_cmp_t_i64 vcc, v[1:2], v[3:4]
v_cmp_class_f64 vcc, v[1:2], v3
v_cmpx_f_i64 vcc, v[1:2], v[3:4]
v_cmpx_lt_i64 vcc, v[1:2], v[3:4]
v_cmpx_eq_i64 vcc, v[1:2], v[3:4]
v_cmpx_le_i64 vcc, v[1:2], v[3:4]
v_cmpx_gt_i64 vcc, v[1:2], v[3:4]
v_cmpx_ne_i64 vcc, v[1:2], v[3:4]
v_cmpx_ge_i64 vcc, v[1:2], v[3:4]
v_cmpx_t_i64 vcc, v[1:2], v[3:4]
v_cmpx_class_f64 vcc, v[1:2], v3
v_cmp_f_u32 vcc, v1, v3
v_cmp_lt_u32 vcc, v1, v3
v_cmp_eq_u32 vcc, v1, v3
v_cmp_le_u32 vcc, v1, v3
v_cmp_gt_u32 vcc, v1, v3
v_cmp_ne_u32 vcc, v1, v3
v_cmp_ge_u32 vcc, v1, v3
v_cmp_t_u32 vcc, v1, v3
v_cmpx_f_u32 vcc, v1, v3
v_cmpx_lt_u32 vcc, v1, v3
v_cmpx_eq_u32 vcc, v1, v3
v_cmpx_le_u32 vcc, v1, v3
v_cmpx_gt_u32 vcc, v1, v3
v_cmpx_ne_u32 vcc, v1, v3
v_cmpx_ge_u32 vcc, v1, v3
v_cmpx_t_u32 vcc, v1, v3
v_cmp_f_u64 vcc, v[1:2], v[3:4]
v_cmp_lt_u64 vcc, v[1:2], v[3:4]
v_cmp_eq_u64 vcc, v[1:2], v[3:4]
v_cmp_le_u64 vcc, v[1:2], v[3:4]
v_cmp_gt_u64 vcc, v[1:2], v[3:4]
v_cmp_ne_u64 vcc, v[1:2], v[3:4]
v_cmp_ge_u64 vcc, v[1:2], v[3:4]
v_cmp_t_u64 vcc, v[1:2], v[3:4]
v_cmpx_f_u64 vcc, v[1:2], v[3:4]
v_cmpx_lt_u64 vcc, v[1:2], v[3:4]
v_cmpx_eq_u64 vcc, v[1:2], v[3:4]
v_cmpx_le_u64 vcc, v[1:2], v[3:4]
v_cmpx_gt_u64 vcc, v[1:2], v[3:4]
v_cmpx_ne_u64 vcc, v[1:2], v[3:4]
v_cmpx_ge_u64 vcc, v[1:2], v[3:4]
v_cmpx_t_u64 vcc, v[1:2], v[3:4]
v_cndmask_b32 v1, v2, v3, vcc
v_readlane_b32 s1, v2, s3
v_writelane_b32 v1, s2, 5
v_add_f32 v1, v2, v3
v_sub_f32 v1, v2, v3
v_subrev_f32 v1, v2, v3
v_mac_legacy_f32 v1, v2, v3
v_mul_legacy_f32 v1, v2, v3
v_mul_f32 v1, v2, v3
v_mul_i32_i24 v1, v2, v3
v_mul_hi_i32_i24 v1, v2, v3
v_mul_u32_u24 v1, v2, v3
v_mul_hi_u32_u24 v1, v2, v3
v_min_legacy_f32 v1, v2, v3
v_max_legacy_f32 v1, v2, v3
v_min_f32 v1, v2, v3
v_max_f32 v1, v2, v3
v_min_i32 v1, v2, v3
v_max_i32 v1, v2, v3
v_min_u32 v1, v2, v3
v_max_u32 v1, v2, v3
v_lshr_b32 v1, v2, v3
v_lshrrev_b32 v1, v2, v3
v_ashr_i32 v1, v2, v3
v_ashrrev_i32 v1, v2, v3
v_lshl_b32 v1, v2, v3
v_lshlrev_b32 v1, v2, v3
v_and_b32 v1, v2, v3
v_or_b32 v1, v2, v3
v_xor_b32 v1, v2, v3
v_bfm_b32 v1, v2, v3
v_mac_f32 v1, v2, v3
v_madmk_f32 v1, v2, 0x41000000, v3
v_madak_f32 v1, v2, v3, 0x41000000
v_bcnt_u32_b32 v1, v2, v3
v_mbcnt_lo_u32_b32 v1, v2, v3
v_mbcnt_hi_u32_b32 v1, v2, v3
v_add_i32 v1, vcc, v2, v3
v_sub_i32 v1, vcc, v2, v3
v_subrev_i32 v1, vcc, v2, v3
v_addc_u32 v1, vcc, v2, v3, vcc
v_subb_u32 v1, vcc, v2, v3, vcc
v_subbrev_u32 v1, vcc, v2, v3, vcc
v_ldexp_f32 v1, v2, v3
v_cvt_pkaccum_u8_f32 v1, v2, v3
v_nop
v_mov_b32 v4, v8
v_readfirstlane_b32 s1, v2
v_cvt_i32_f64 v4, v[8:9]
v_cvt_f64_i32 v[4:5], v8
v_cvt_f32_i32 v4, v8
v_cvt_f32_u32 v4, v8
v_cvt_u32_f32 v4, v8
v_cvt_i32_f32 v4, v8
v_cvt_rpi_i32_f32 v4, v8
v_cvt_flr_i32_f32 v4, v8
v_cvt_off_f32_i4 v4, v8
v_cvt_f32_f64 v4, v[8:9]
v_cvt_f64_f32 v[4:5], v8
v_cvt_f32_ubyte0 v4, v8
v_cvt_f32_ubyte1 v4, v8
v_cvt_f32_ubyte2 v4, v8
v_cvt_f32_ubyte3 v4, v8
v_cvt_u32_f64 v4, v[8:9]
v_cvt_f64_u32 v[4:5], v8
v_trunc_f64 v[4:5], v[8:9]
v_ceil_f64 v[4:5], v[8:9]
v_rndne_f64 v[4:5], v[8:9]
v_floor_f64 v[4:5], v[8:9]
v_fract_f32 v4, v8
v_trunc_f32 v4, v8
v_ceil_f32 v4, v8
v_rndne_f32 v4, v8
v_floor_f32 v4, v8
v_exp_f32 v4, v8
v_log_clamp_f32 v4, v8
v_log_f32 v4, v8
v_rcp_clamp_f32 v4, v8
v_rcp_legacy_f32 v4, v8
v_rcp_f32 v4, v8
v_rcp_iflag_f32 v4, v8
v_rsq_clamp_f32 v4, v8
v_rsq_legacy_f32 v4, v8
v_rsq_f32 v4, v8
v_rcp_f64 v[4:5], v[8:9]
v_rcp_clamp_f64 v[4:5], v[8:9]
v_rsq_f64 v[4:5], v[8:9]
v_rsq_clamp_f64 v[4:5], v[8:9]
v_sqrt_f32 v4, v8
v_sqrt_f64 v[4:5], v[8:9]
v_sin_f32 v4, v8
v_cos_f32 v4, v8
v_not_b32 v4, v8
v_bfrev_b32 v4, v8
v_ffbh_u32 v4, v8
v_ffbl_b32 v4, v8
v_ffbh_i32 v4, v8
v_frexp_exp_i32_f64 v4, v[8:9]
v_frexp_mant_f64 v[4:5], v[8:9]
v_fract_f64 v[4:5], v[8:9]
v_frexp_exp_i32_f32 v4, v8
v_frexp_mant_f32 v4, v8
v_movreld_b32 v4, v8
v_movrels_b32 v4, v8
v_movrelsd_b32 v4, v8
v_interp_p1_f32 v1, v2, attr3.y
v_interp_p2_f32 v1, v2, attr31.w
v_interp_mov_f32 v1, p20, attr0.x
s_load_dword s16, s[2:3], 0x1
s_load_dwordx2 s[16:17], s[2:3], 0x5
s_load_dwordx4 s[16:19], s[2:3], 0x9
s_load_dwordx8 s[16:23], s[2:3], 0xd
s_load_dwordx16 s[16:31], s[2:3], 0x11
s_buffer_load_dword s16, s[8:11], 0x21
s_buffer_load_dwordx2 s[16:17], s[8:11], 0x25
s_buffer_load_dwordx4 s[16:19], s[8:11], 0x29
s_buffer_load_dwordx8 s[16:23], s[8:11], 0x2d
s_buffer_load_dwordx16 s[16:31], s[8:11], 0x31
s_memtime s[2:3]
s_dcache_inv
v_mad_legacy_f32 v1, v4, v6, v8
v_mad_f32 v1, v4, v6, v8
v_mad_i32_i24 v1, v4, v6, v8
v_mad_u32_u24 v1, v4, v6, v8
v_cubeid_f32 v1, v4, v6, v8
v_cubesc_f32 v1, v4, v6, v8
v_cubetc_f32 v1, v4, v6, v8
v_cubema_f32 v1, v4, v6, v8
v_bfe_u32 v1, v4, v6, v8
v_bfe_i32 v1, v4, v6, v8
v_bfi_b32 v1, v4, v6, v8
v_fma_f32 v1, v4, v6, v8
v_fma_f64 v[1:2], v[4:5], v[6:7], v[8:9]
v_lerp_u8 v1, v4, v6, v8
v_alignbit_b32 v1, v4, v6, v8
v_alignbyte_b32 v1, v4, v6, v8
v_mullit_f32 v1, v4, v6, v8
v_min3_f32 v1, v4, v6, v8
v_min3_i32 v1, v4, v6, v8
v_min3_u32 v1, v4, v6, v8
v_max3_f32 v1, v4, v6, v8
v_max3_i32 v1, v4, v6, v8
v_max3_u32 v1, v4, v6, v8
v_med3_f32 v1, v4, v6, v8
v_med3_i32 v1, v4, v6, v8
v_med3_u32 v1, v4, v6, v8
v_sad_u8 v1, v4, v6, v8
v_sad_hi_u8 v1, v4, v6, v8
v_sad_u32 v1, v4, v6, v8
v_cvt_pk_u8_f32 v1, v4, v6, v8
v_div_fixup_f32 v1, v4, v6, v8
v_div_fixup_f64 v[1:2], v[4:5], v[6:7], v[8:9]
v_lshl_b64 v[1:2], v[3:4], v5
v_lshr_b64 v[1:2], v[3:4], v5
v_ashr_i64 v[1:2], v[3:4], v5
v_add_f64 v[1:2], v[4:5], v[6:7]
v_mul_f64 v[1:2], v[4:5], v[6:7]
v_min_f64 v[1:2], v[4:5], v[6:7]
v_max_f64 v[1:2], v[4:5], v[6:7]
v_ldexp_f64 v[1:2], v[3:4], v5
v_mul_lo_u32 v1, v4, v6
v_mul_hi_u32 v1, v4, v6
v_mul_lo_i32 v1, v4, v6
v_mul_hi_i32 v1, v4, v6
v_div_scale_f32 v1, vcc, v2, v3, v4
v_div_scale_f64 v[1:2], vcc, v[2:3], v[4:5], v[6:7]
v_div_fmas_f32 v1, v4, v6, v8
v_div_fmas_f64 v[1:2], v[4:5], v[6:7], v[8:9]
v_msad_u8 v1, v4, v6, v8
v_trig_preop_f64 v[1:2], v[3:4], v5
v_mqsad_u32_u8 v[10:13], v[2:3], v4, v[6:9]
v_mad_u64_u32 v[1:2], s[2:3], v3, v4, v[5:6]
v_mad_i64_i32 v[1:2], s[2:3], v3, v4, v[5:6]
v_cmp_f_f32_e64 s[2:3], v1, v3
v_cmp_lt_f32_e64 s[2:3], v1, v3
v_cmp_eq_f32_e64 s[2:3], v1, v3
v_cmp_le_f32_e64 s[2:3], v1, v3
v_cmp_gt_f32_e64 s[2:3], v1, v3
v_cmp_lg_f32_e64 s[2:3], v1, v3
v_cmp_ge_f32_e64 s[2:3], v1, v3
v_cmp_o_f32_e64 s[2:3], v1, v3
v_cmp_u_f32_e64 s[2:3], v1, v3
v_cmp_nge_f32_e64 s[2:3], v1, v3
v_cmp_nlg_f32_e64 s[2:3], v1, v3
v_cmp_ngt_f32_e64 s[2:3], v1, v3
v_cmp_nle_f32_e64 s[2:3], v1, v3
v_cmp_neq_f32_e64 s[2:3], v1, v3
v_cmp_nlt_f32_e64 s[2:3], v1, v3
v_cmp_tru_f32_e64 s[2:3], v1, v3
v_cmpx_f_f32_e64 s[2:3], v1, v3
v_cmpx_lt_f32_e64 s[2:3], v1, v3
v_cmpx_eq_f32_e64 s[2:3], v1, v3
v_cmpx_le_f32_e64 s[2:3], v1, v3
v_cmpx_gt_f32_e64 s[2:3], v1, v3
v_cmpx_lg_f32_e64 s[2:3], v1, v3
v_cmpx_ge_f32_e64 s[2:3], v1, v3
v_cmpx_o_f32_e64 s[2:3], v1, v3
v_cmpx_u_f32_e64 s[2:3], v1, v3
v_cmpx_nge_f32_e64 s[2:3], v1, v3
v_cmpx_nlg_f32_e64 s[2:3], v1, v3
v_cmpx_ngt_f32_e64 s[2:3], v1, v3
v_cmpx_nle_f32_e64 s[2:3], v1, v3
v_cmpx_neq_f32_e64 s[2:3], v1, v3
v_cmpx_nlt_f32_e64 s[2:3], v1, v3
v_cmpx_tru_f32_e64 s[2:3], v1, v3
v_cmp_f_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_lt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_eq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_le_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_gt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_lg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_ge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_o_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_u_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_nge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_nlg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_ngt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_nle_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_neq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_nlt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_tru_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_f_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_lt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_eq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_le_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_gt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_lg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_ge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_o_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_u_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_nge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_nlg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_ngt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_nle_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_neq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_nlt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_tru_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_f_f32_e64 s[2:3], v1, v3
v_cmps_lt_f32_e64 s[2:3], v1, v3
v_cmps_eq_f32_e64 s[2:3], v1, v3
v_cmps_le_f32_e64 s[2:3], v1, v3
v_cmps_gt_f32_e64 s[2:3], v1, v3
v_cmps_lg_f32_e64 s[2:3], v1, v3
v_cmps_ge_f32_e64 s[2:3], v1, v3
v_cmps_o_f32_e64 s[2:3], v1, v3
v_cmps_u_f32_e64 s[2:3], v1, v3
v_cmps_nge_f32_e64 s[2:3], v1, v3
v_cmps_nlg_f32_e64 s[2:3], v1, v3
v_cmps_ngt_f32_e64 s[2:3], v1, v3
v_cmps_nle_f32_e64 s[2:3], v1, v3
v_cmps_neq_f32_e64 s[2:3], v1, v3
v_cmps_nlt_f32_e64 s[2:3], v1, v3
v_cmps_tru_f32_e64 s[2:3], v1, v3
v_cmpsx_f_f32_e64 s[2:3], v1, v3
v_cmpsx_lt_f32_e64 s[2:3], v1, v3
v_cmpsx_eq_f32_e64 s[2:3], v1, v3
v_cmpsx_le_f32_e64 s[2:3], v1, v3
v_cmpsx_gt_f32_e64 s[2:3], v1, v3
v_cmpsx_lg_f32_e64 s[2:3], v1, v3
v_cmpsx_ge_f32_e64 s[2:3], v1, v3
v_cmpsx_o_f32_e64 s[2:3], v1, v3
v_cmpsx_u_f32_e64 s[2:3], v1, v3
v_cmpsx_nge_f32_e64 s[2:3], v1, v3
v_cmpsx_nlg_f32_e64 s[2:3], v1, v3
v_cmpsx_ngt_f32_e64 s[2:3], v1, v3
v_cmpsx_nle_f32_e64 s[2:3], v1, v3
v_cmpsx_neq_f32_e64 s[2:3], v1, v3
v_cmpsx_nlt_f32_e64 s[2:3], v1, v3
v_cmpsx_tru_f32_e64 s[2:3], v1, v3
v_cmps_f_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_lt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_eq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_le_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_gt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_lg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_ge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_o_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_u_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_nge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_nlg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_ngt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_nle_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_neq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_nlt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmps_tru_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_f_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_lt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_eq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_le_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_gt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_lg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_ge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_o_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_u_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_nge_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_nlg_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_ngt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_nle_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_neq_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_nlt_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmpsx_tru_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_f_i32_e64 s[2:3], v1, v3
v_cmp_lt_i32_e64 s[2:3], v1, v3
v_cmp_eq_i32_e64 s[2:3], v1, v3
v_cmp_le_i32_e64 s[2:3], v1, v3
v_cmp_gt_i32_e64 s[2:3], v1, v3
v_cmp_ne_i32_e64 s[2:3], v1, v3
v_cmp_ge_i32_e64 s[2:3], v1, v3
v_cmp_t_i32_e64 s[2:3], v1, v3
v_cmp_class_f32_e64 s[2:3], v1, v3
v_cmpx_f_i32_e64 s[2:3], v1, v3
v_cmpx_lt_i32_e64 s[2:3], v1, v3
v_cmpx_eq_i32_e64 s[2:3], v1, v3
v_cmpx_le_i32_e64 s[2:3], v1, v3
v_cmpx_gt_i32_e64 s[2:3], v1, v3
v_cmpx_ne_i32_e64 s[2:3], v1, v3
v_cmpx_ge_i32_e64 s[2:3], v1, v3
v_cmpx_t_i32_e64 s[2:3], v1, v3
v_cmpx_class_f32_e64 s[2:3], v1, v3
v_cmp_f_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_lt_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_eq_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_le_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_gt_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_ne_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_ge_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_t_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_class_f64_e64 s[2:3], v[1:2], v3
v_cmpx_f_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_lt_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_eq_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_le_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_gt_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_ne_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_ge_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_t_i64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_class_f64_e64 s[2:3], v[1:2], v3
v_cmp_f_u32_e64 s[2:3], v1, v3
v_cmp_lt_u32_e64 s[2:3], v1, v3
v_cmp_eq_u32_e64 s[2:3], v1, v3
v_cmp_le_u32_e64 s[2:3], v1, v3
v_cmp_gt_u32_e64 s[2:3], v1, v3
v_cmp_ne_u32_e64 s[2:3], v1, v3
v_cmp_ge_u32_e64 s[2:3], v1, v3
v_cmp_t_u32_e64 s[2:3], v1, v3
v_cmpx_f_u32_e64 s[2:3], v1, v3
v_cmpx_lt_u32_e64 s[2:3], v1, v3
v_cmpx_eq_u32_e64 s[2:3], v1, v3
v_cmpx_le_u32_e64 s[2:3], v1, v3
v_cmpx_gt_u32_e64 s[2:3], v1, v3
v_cmpx_ne_u32_e64 s[2:3], v1, v3
v_cmpx_ge_u32_e64 s[2:3], v1, v3
v_cmpx_t_u32_e64 s[2:3], v1, v3
v_cmp_f_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_lt_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_eq_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_le_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_gt_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_ne_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_ge_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_t_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_f_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_lt_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_eq_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_le_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_gt_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_ne_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_ge_u64_e64 s[2:3], v[1:2], v[3:4]
v_cmpx_t_u64_e64 s[2:3], v[1:2], v[3:4]
v_cndmask_b32_e64 v1, v2, v3, s[4:5]
v_add_f32_e64 v1, v2, v3
v_sub_f32_e64 v1, v2, v3
v_subrev_f32_e64 v1, v2, v3
v_mac_legacy_f32_e64 v1, v2, v3
v_mul_legacy_f32_e64 v1, v2, v3
v_mul_f32_e64 v1, v2, v3
v_mul_i32_i24_e64 v1, v2, v3
v_mul_hi_i32_i24_e64 v1, v2, v3
v_mul_u32_u24_e64 v1, v2, v3
v_mul_hi_u32_u24_e64 v1, v2, v3
v_min_legacy_f32_e64 v1, v2, v3
v_max_legacy_f32_e64 v1, v2, v3
v_min_f32_e64 v1, v2, v3
v_max_f32_e64 v1, v2, v3
v_min_i32_e64 v1, v2, v3
v_max_i32_e64 v1, v2, v3
v_min_u32_e64 v1, v2, v3
v_max_u32_e64 v1, v2, v3
v_lshr_b32_e64 v1, v2, v3
v_lshrrev_b32_e64 v1, v2, v3
v_ashr_i32_e64 v1, v2, v3
v_ashrrev_i32_e64 v1, v2, v3
v_lshl_b32_e64 v1, v2, v3
v_lshlrev_b32_e64 v1, v2, v3
v_and_b32_e64 v1, v2, v3
v_or_b32_e64 v1, v2, v3
v_xor_b32_e64 v1, v2, v3
v_bfm_b32_e64 v1, v2, v3
v_mac_f32_e64 v1, v2, v3
v_bcnt_u32_b32_e64 v1, v2, v3
v_mbcnt_lo_u32_b32_e64 v1, v2, v3
v_mbcnt_hi_u32_b32_e64 v1, v2, v3
v_add_i32_e64 v1, s[2:3], v2, v3
v_sub_i32_e64 v1, s[2:3], v2, v3
v_subrev_i32_e64 v1, s[2:3], v2, v3
v_addc_u32_e64 v1, s[2:3], v2, v3, s[4:5]
v_subb_u32_e64 v1, s[2:3], v2, v3, s[4:5]
v_subbrev_u32_e64 v1, s[2:3], v2, v3, s[4:5]
v_ldexp_f32_e64 v1, v2, v3
v_cvt_pkaccum_u8_f32_e64 v1, v2, v3
v_mov_b32_e64 v4, v8
v_cvt_i32_f64_e64 v4, v[8:9]
v_cvt_f64_i32_e64 v[4:5], v8
v_cvt_f32_i32_e64 v4, v8
v_cvt_f32_u32_e64 v4, v8
v_cvt_u32_f32_e64 v4, v8
v_cvt_i32_f32_e64 v4, v8
v_cvt_rpi_i32_f32_e64 v4, v8
v_cvt_flr_i32_f32_e64 v4, v8
v_cvt_off_f32_i4_e64 v4, v8
v_cvt_f32_f64_e64 v4, v[8:9]
v_cvt_f64_f32_e64 v[4:5], v8
v_cvt_u32_f64_e64 v4, v[8:9]
v_cvt_f64_u32_e64 v[4:5], v8
v_fract_f32_e64 v4, v8
v_trunc_f32_e64 v4, v8
v_ceil_f32_e64 v4, v8
v_rndne_f32_e64 v4, v8
v_floor_f32_e64 v4, v8
v_exp_f32_e64 v4, v8
v_log_clamp_f32_e64 v4, v8
v_log_f32_e64 v4, v8
v_rcp_clamp_f32_e64 v4, v8
v_rcp_legacy_f32_e64 v4, v8
v_rcp_f32_e64 v4, v8
v_rcp_iflag_f32_e64 v4, v8
v_rsq_clamp_f32_e64 v4, v8
v_rsq_legacy_f32_e64 v4, v8
v_rsq_f32_e64 v4, v8
v_rcp_f64_e64 v[4:5], v[8:9]
v_rcp_clamp_f64_e64 v[4:5], v[8:9]
v_rsq_f64_e64 v[4:5], v[8:9]
v_rsq_clamp_f64_e64 v[4:5], v[8:9]
v_sqrt_f32_e64 v4, v8
v_sqrt_f64_e64 v[4:5], v[8:9]
v_sin_f32_e64 v4, v8
v_cos_f32_e64 v4, v8
v_not_b32_e64 v4, v8
v_bfrev_b32_e64 v4, v8
v_ffbh_u32_e64 v4, v8
v_ffbl_b32_e64 v4, v8
v_ffbh_i32_e64 v4, v8
v_frexp_exp_i32_f64_e64 v4, v[8:9]
v_frexp_mant_f64_e64 v[4:5], v[8:9]
v_fract_f64_e64 v[4:5], v[8:9]
v_frexp_exp_i32_f32_e64 v4, v8
v_frexp_mant_f32_e64 v4, v8
v_movreld_b32_e64 v4, v8
v_movrels_b32_e64 v4, v8
v_movrelsd_b32_e64 v4, v8
v_qsad_pk_u16_u8 v[10:11], v[2:3], v4, v[6:7]
v_mqsad_pk_u16_u8 v[10:11], v[2:3], v4, v[6:7]
ds_add_u32 v2, v4 offset:16
ds_sub_u32 v2, v4 offset:17
ds_rsub_u32 v2, v4 offset:18
ds_inc_u32 v2, v4 offset:19
ds_dec_u32 v2, v4 offset:20
ds_min_i32 v2, v4 offset:21
ds_max_i32 v2, v4 offset:22
ds_min_u32 v2, v4 offset:23
ds_max_u32 v2, v4 offset:24
ds_and_b32 v2, v4 offset:25
ds_or_b32 v2, v4 offset:26
ds_xor_b32 v2, v4 offset:27
ds_mskor_b32 v2, v4, v6 offset:28
ds_write_b32 v2, v4 offset:29
ds_write2_b32 v2, v4, v6 offset0:3 offset1:9
ds_write2st64_b32 v2, v4, v6 offset0:3 offset1:9
ds_cmpst_b32 v2, v4, v6 offset:32
ds_cmpst_f32 v2, v4, v6 offset:33
ds_min_f32 v2, v4 offset:34
ds_max_f32 v2, v4 offset:35
ds_write_b8 v2, v4 offset:46
ds_write_b16 v2, v4 offset:47
ds_add_rtn_u32 v10, v2, v4 offset:48
ds_sub_rtn_u32 v10, v2, v4 offset:49
ds_rsub_rtn_u32 v10, v2, v4 offset:50
ds_inc_rtn_u32 v10, v2, v4 offset:51
ds_dec_rtn_u32 v10, v2, v4 offset:52
ds_min_rtn_i32 v10, v2, v4 offset:53
ds_max_rtn_i32 v10, v2, v4 offset:54
ds_min_rtn_u32 v10, v2, v4 offset:55
ds_max_rtn_u32 v10, v2, v4 offset:56
ds_and_rtn_b32 v10, v2, v4 offset:57
ds_or_rtn_b32 v10, v2, v4 offset:58
ds_xor_rtn_b32 v10, v2, v4 offset:59
ds_mskor_rtn_b32 v10, v2, v4, v6 offset:60
ds_wrxchg_rtn_b32 v10, v2, v4 offset:61
ds_wrxchg2_rtn_b32 v[10:11], v2, v4, v6 offset0:3 offset1:9
ds_wrxchg2st64_rtn_b32 v[10:11], v2, v4, v6 offset0:3 offset1:9
ds_cmpst_rtn_b32 v10, v2, v4, v6 offset:64
ds_cmpst_rtn_f32 v10, v2, v4, v6 offset:65
ds_min_rtn_f32 v10, v2, v4 offset:66
ds_max_rtn_f32 v10, v2, v4 offset:67
ds_wrap_rtn_b32 v10, v2, v4, v6 offset:68
ds_swizzle_b32 v1, v2 offset:swizzle(QUAD_PERM,1,2,3,0)
ds_read_b32 v10, v2 offset:70
ds_read2_b32 v[10:11], v2 offset0:3 offset1:9
ds_read2st64_b32 v[10:11], v2 offset0:3 offset1:9
ds_read_i8 v10, v2 offset:73
ds_read_u8 v10, v2 offset:74
ds_read_i16 v10, v2 offset:75
ds_read_u16 v10, v2 offset:76
ds_consume v1 offset:244
ds_append v1 offset:248
ds_ordered_count v1, v2 offset:4 gds
ds_add_u64 v2, v[4:5] offset:80
ds_sub_u64 v2, v[4:5] offset:81
ds_rsub_u64 v2, v[4:5] offset:82
ds_inc_u64 v2, v[4:5] offset:83
ds_dec_u64 v2, v[4:5] offset:84
ds_min_i64 v2, v[4:5] offset:85
ds_max_i64 v2, v[4:5] offset:86
ds_min_u64 v2, v[4:5] offset:87
ds_max_u64 v2, v[4:5] offset:88
ds_and_b64 v2, v[4:5] offset:89
ds_or_b64 v2, v[4:5] offset:90
ds_xor_b64 v2, v[4:5] offset:91
ds_mskor_b64 v2, v[4:5], v[6:7] offset:92
ds_write_b64 v2, v[4:5] offset:93
ds_write2_b64 v2, v[4:5], v[6:7] offset0:3 offset1:9
ds_write2st64_b64 v2, v[4:5], v[6:7] offset0:3 offset1:9
ds_cmpst_b64 v2, v[4:5], v[6:7] offset:96
ds_cmpst_f64 v2, v[4:5], v[6:7] offset:97
ds_min_f64 v2, v[4:5] offset:98
ds_max_f64 v2, v[4:5] offset:99
ds_add_rtn_u64 v[10:11], v2, v[4:5] offset:112
ds_sub_rtn_u64 v[10:11], v2, v[4:5] offset:113
ds_rsub_rtn_u64 v[10:11], v2, v[4:5] offset:114
ds_inc_rtn_u64 v[10:11], v2, v[4:5] offset:115
ds_dec_rtn_u64 v[10:11], v2, v[4:5] offset:116
ds_min_rtn_i64 v[10:11], v2, v[4:5] offset:117
ds_max_rtn_i64 v[10:11], v2, v[4:5] offset:118
ds_min_rtn_u64 v[10:11], v2, v[4:5] offset:119
ds_max_rtn_u64 v[10:11], v2, v[4:5] offset:120
ds_and_rtn_b64 v[10:11], v2, v[4:5] offset:121
ds_or_rtn_b64 v[10:11], v2, v[4:5] offset:122
ds_xor_rtn_b64 v[10:11], v2, v[4:5] offset:123
ds_mskor_rtn_b64 v[10:11], v2, v[4:5], v[6:7] offset:124
ds_wrxchg_rtn_b64 v[10:11], v2, v[4:5] offset:125
ds_wrxchg2_rtn_b64 v[10:13], v2, v[4:5], v[6:7] offset0:3 offset1:9
ds_wrxchg2st64_rtn_b64 v[10:13], v2, v[4:5], v[6:7] offset0:3 offset1:9
ds_cmpst_rtn_b64 v[10:11], v2, v[4:5], v[6:7] offset:128
ds_cmpst_rtn_f64 v[10:11], v2, v[4:5], v[6:7] offset:129
ds_min_rtn_f64 v[10:11], v2, v[4:5] offset:130
ds_max_rtn_f64 v[10:11], v2, v[4:5] offset:131
ds_read_b64 v[10:11], v2 offset:134
ds_read2_b64 v[10:13], v2 offset0:3 offset1:9
ds_read2st64_b64 v[10:13], v2 offset0:3 offset1:9
ds_condxchg32_rtn_b64 v[10:11], v2, v[4:5] offset:142
ds_add_src2_u32 v1 offset:136
ds_sub_src2_u32 v1 offset:137
ds_rsub_src2_u32 v1 offset:138
ds_inc_src2_u32 v1 offset:139
ds_dec_src2_u32 v1 offset:140
ds_min_src2_i32 v1 offset:141
ds_max_src2_i32 v1 offset:142
ds_min_src2_u32 v1 offset:143
ds_max_src2_u32 v1 offset:144
ds_and_src2_b32 v1 offset:145
ds_or_src2_b32 v1 offset:146
ds_xor_src2_b32 v1 offset:147
ds_write_src2_b32 v1 offset:149
ds_min_src2_f32 v1 offset:154
ds_max_src2_f32 v1 offset:155
ds_add_src2_u64 v1 offset:200
ds_sub_src2_u64 v1 offset:201
ds_rsub_src2_u64 v1 offset:202
ds_inc_src2_u64 v1 offset:203
ds_dec_src2_u64 v1 offset:204
ds_min_src2_i64 v1 offset:205
ds_max_src2_i64 v1 offset:206
ds_min_src2_u64 v1 offset:207
ds_max_src2_u64 v1 offset:208
ds_and_src2_b64 v1 offset:209
ds_or_src2_b64 v1 offset:210
ds_xor_src2_b64 v1 offset:211
ds_write_src2_b64 v1 offset:213
ds_min_src2_f64 v1 offset:218
ds_max_src2_f64 v1 offset:219
buffer_load_format_x v10, v2, s[8:11], s3 idxen
buffer_load_format_xy v[10:11], v2, s[8:11], 0 offen offset:12 glc
buffer_load_format_xyz v[10:12], off, s[8:11], -1 offset:4095 slc
buffer_load_format_xyzw v[10:13], v[2:3], s[8:11], m0 idxen offen
buffer_store_format_x v10, v[2:3], s[8:11], s5 addr64 offset:8 glc slc
buffer_store_format_xy v[10:11], v2, s[8:11], s3 idxen
buffer_store_format_xyz v[10:12], v2, s[8:11], 0 offen offset:12 glc
buffer_store_format_xyzw v[10:13], off, s[8:11], -1 offset:4095 slc
buffer_load_ubyte v10, v[2:3], s[8:11], m0 idxen offen
buffer_load_sbyte v10, v[2:3], s[8:11], s5 addr64 offset:8 glc slc
buffer_load_ushort v10, v2, s[8:11], s3 idxen
buffer_load_sshort v10, v2, s[8:11], 0 offen offset:12 glc
buffer_load_dword v10, off, s[8:11], -1 offset:4095 slc
buffer_load_dwordx2 v[10:11], v[2:3], s[8:11], m0 idxen offen
buffer_load_dwordx4 v[10:13], v[2:3], s[8:11], s5 addr64 offset:8 glc slc
buffer_load_dwordx3 v[10:12], v2, s[8:11], s3 idxen
buffer_store_byte v10, v[2:3], s[8:11], s5 addr64 offset:8 glc slc
buffer_store_short v10, v2, s[8:11], 0 offen offset:12 glc
buffer_store_dword v10, v[2:3], s[8:11], m0 idxen offen
buffer_store_dwordx2 v[10:11], v[2:3], s[8:11], s5 addr64 offset:8 glc slc
buffer_store_dwordx4 v[10:13], v2, s[8:11], s3 idxen
buffer_store_dwordx3 v[10:12], v2, s[8:11], 0 offen offset:12 glc
buffer_atomic_swap v10, v2, s[8:11], s3 offen offset:48 glc
buffer_atomic_cmpswap v[10:11], v2, s[8:11], s3 offen offset:49 glc
buffer_atomic_add v10, v2, s[8:11], s3 offen offset:50 glc
buffer_atomic_sub v10, v2, s[8:11], s3 offen offset:51 glc
buffer_atomic_smin v10, v2, s[8:11], s3 offen offset:53 glc
buffer_atomic_umin v10, v2, s[8:11], s3 offen offset:54 glc
buffer_atomic_smax v10, v2, s[8:11], s3 offen offset:55 glc
buffer_atomic_umax v10, v2, s[8:11], s3 offen offset:56 glc
buffer_atomic_and v10, v2, s[8:11], s3 offen offset:57 glc
buffer_atomic_or v10, v2, s[8:11], s3 offen offset:58 glc
buffer_atomic_xor v10, v2, s[8:11], s3 offen offset:59 glc
buffer_atomic_inc v10, v2, s[8:11], s3 offen offset:60 glc
buffer_atomic_dec v10, v2, s[8:11], s3 offen offset:61 glc
buffer_atomic_fcmpswap v[10:11], v2, s[8:11], s3 offen offset:62 glc
buffer_atomic_fmin v10, v2, s[8:11], s3 offen offset:63 glc
buffer_atomic_fmax v10, v2, s[8:11], s3 offen offset:64 glc
buffer_atomic_swap_x2 v[10:11], v2, s[8:11], s3 offen offset:80 glc
buffer_atomic_cmpswap_x2 v[10:13], v2, s[8:11], s3 offen offset:81 glc
buffer_atomic_add_x2 v[10:11], v2, s[8:11], s3 offen offset:82 glc
buffer_atomic_sub_x2 v[10:11], v2, s[8:11], s3 offen offset:83 glc
buffer_atomic_smin_x2 v[10:11], v2, s[8:11], s3 offen offset:85 glc
buffer_atomic_umin_x2 v[10:11], v2, s[8:11], s3 offen offset:86 glc
buffer_atomic_smax_x2 v[10:11], v2, s[8:11], s3 offen offset:87 glc
buffer_atomic_umax_x2 v[10:11], v2, s[8:11], s3 offen offset:88 glc
buffer_atomic_and_x2 v[10:11], v2, s[8:11], s3 offen offset:89 glc
buffer_atomic_or_x2 v[10:11], v2, s[8:11], s3 offen offset:90 glc
buffer_atomic_xor_x2 v[10:11], v2, s[8:11], s3 offen offset:91 glc
buffer_atomic_inc_x2 v[10:11], v2, s[8:11], s3 offen offset:92 glc
buffer_atomic_dec_x2 v[10:11], v2, s[8:11], s3 offen offset:93 glc
buffer_atomic_fcmpswap_x2 v[10:13], v2, s[8:11], s3 offen offset:94 glc
buffer_atomic_fmin_x2 v[10:11], v2, s[8:11], s3 offen offset:95 glc
buffer_atomic_fmax_x2 v[10:11], v2, s[8:11], s3 offen offset:96 glc
buffer_wbinvl1_vol
buffer_wbinvl1
tbuffer_load_format_x v10, v2, s[8:11], s0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] idxen
tbuffer_load_format_xy v[10:11], v2, s[8:11], s1 format:[BUF_DATA_FORMAT_16_16] offen offset:52
tbuffer_load_format_xyz v[10:12], v[2:3], s[8:11], s2 format:[BUF_NUM_FORMAT_UINT] idxen offen glc
tbuffer_load_format_xyzw v[10:13], v[2:3], s[8:11], s3 addr64 slc
tbuffer_store_format_x v10, v2, s[8:11], s4 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_SINT] idxen
tbuffer_store_format_xy v[10:11], v2, s[8:11], s5 format:[BUF_DATA_FORMAT_8_8,BUF_NUM_FORMAT_SNORM] offen offset:52
tbuffer_store_format_xyz v[10:12], v[2:3], s[8:11], s6 format:[BUF_DATA_FORMAT_10_11_11,BUF_NUM_FORMAT_USCALED] idxen offen glc
tbuffer_store_format_xyzw v[10:13], v[2:3], s[8:11], s7 format:[BUF_DATA_FORMAT_2_10_10_10,BUF_NUM_FORMAT_SSCALED] addr64 slc
image_load v[10:13], v[2:5], s[8:15] dmask:0xf glc
image_load_mip v[10:13], v[2:5], s[8:15] dmask:0xf unorm
image_load_pck v[10:13], v[2:5], s[8:15] dmask:0xf glc
image_load_pck_sgn v[10:13], v[2:5], s[8:15] dmask:0xf unorm
image_load_mip_pck v[10:13], v[2:5], s[8:15] dmask:0xf glc
image_load_mip_pck_sgn v[10:13], v[2:5], s[8:15] dmask:0xf unorm
image_store v[10:13], v[2:5], s[8:15] dmask:0xf glc
image_store_mip v[10:13], v[2:5], s[8:15] dmask:0xf unorm
image_store_pck v[10:13], v[2:5], s[8:15] dmask:0xf glc
image_store_mip_pck v[10:13], v[2:5], s[8:15] dmask:0xf unorm
image_get_resinfo v[10:13], v[2:5], s[8:15] dmask:0xf glc
image_atomic_swap v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_cmpswap v[10:11], v[2:5], s[8:15] dmask:0x3 unorm glc
image_atomic_add v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_sub v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_smin v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_umin v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_smax v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_umax v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_and v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_or v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_xor v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_inc v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_dec v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_fcmpswap v[10:11], v[2:5], s[8:15] dmask:0x3 unorm glc
image_atomic_fmin v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_atomic_fmax v10, v[2:5], s[8:15] dmask:0x1 unorm glc
image_sample v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x3 glc slc
image_sample_cl v[10:12], v[2:5], s[16:23], s[24:27] dmask:0x7 unorm
image_sample_d v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x9 lwe
image_sample_d_cl v[10:13], v[2:5], s[16:23], s[24:27] dmask:0xf
image_sample_l v10, v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_sample_b v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x3 glc slc
image_sample_b_cl v[10:12], v[2:5], s[16:23], s[24:27] dmask:0x7 unorm
image_sample_lz v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x9 lwe
image_sample_c v[10:13], v[2:5], s[16:23], s[24:27] dmask:0xf
image_sample_c_cl v10, v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_sample_c_d v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x3 glc slc
image_sample_c_d_cl v[10:12], v[2:5], s[16:23], s[24:27] dmask:0x7 unorm
image_sample_c_l v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x9 lwe
image_sample_c_b v[10:13], v[2:5], s[16:23], s[24:27] dmask:0xf
image_sample_c_b_cl v10, v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_sample_c_lz v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x3 glc slc
image_sample_o v[10:12], v[2:5], s[16:23], s[24:27] dmask:0x7 unorm
image_sample_cl_o v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x9 lwe
image_sample_d_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0xf
image_sample_d_cl_o v10, v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_sample_l_o v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x3 glc slc
image_sample_b_o v[10:12], v[2:5], s[16:23], s[24:27] dmask:0x7 unorm
image_sample_b_cl_o v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x9 lwe
image_sample_lz_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0xf
image_sample_c_o v10, v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_sample_c_cl_o v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x3 glc slc
image_sample_c_d_o v[10:12], v[2:5], s[16:23], s[24:27] dmask:0x7 unorm
image_sample_c_d_cl_o v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x9 lwe
image_sample_c_l_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0xf
image_sample_c_b_o v10, v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_sample_c_b_cl_o v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x3 glc slc
image_sample_c_lz_o v[10:12], v[2:5], s[16:23], s[24:27] dmask:0x7 unorm
image_gather4 v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1 lwe
image_gather4_cl v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2
image_gather4_l v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1 unorm
image_gather4_b v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2 lwe
image_gather4_b_cl v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x4
image_gather4_lz v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x8 da
image_gather4_c v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1 glc slc
image_gather4_c_cl v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2 unorm
image_gather4_c_l v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_gather4_c_b v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2 glc slc
image_gather4_c_b_cl v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x4 unorm
image_gather4_c_lz v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x8 lwe
image_gather4_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1
image_gather4_cl_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2 da
image_gather4_l_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1 lwe
image_gather4_b_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2
image_gather4_b_cl_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x4 da
image_gather4_lz_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x8 glc slc
image_gather4_c_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1 unorm
image_gather4_c_cl_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2 lwe
image_gather4_c_l_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x1 glc slc
image_gather4_c_b_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x2 unorm
image_gather4_c_b_cl_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x4 lwe
image_gather4_c_lz_o v[10:13], v[2:5], s[16:23], s[24:27] dmask:0x8
image_get_lod v10, v[2:5], s[16:23], s[24:27] dmask:0x1 da
image_sample_cd v[10:11], v[2:5], s[16:23], s[24:27] dmask:0x9 lwe
exp mrt0 v1, v2, v3, v4
exp mrt7 v1, off, v3, off done
exp mrtz v1, v2, off, off vm
exp pos0 v4, v5, v6, v7 done
exp pos3 off, off, off, v7
exp param0 v1, v2, v3, v4
exp param31 v9, v8, off, off
exp null v0, off, off, off done vm
v_cvt_pknorm_i16_f32 v1, v2, v3
v_cvt_pknorm_u16_f32 v1, s2, v3
v_cvt_pkrtz_f16_f32 v1, 1.0, v3
v_cvt_pk_u16_u32 v1, v2, v3
v_cvt_pk_i16_i32 v1, -4, v3
v_cvt_pknorm_i16_f32_e64 v1, -v2, |v3|
v_cvt_pknorm_u16_f32_e64 v1, v2, v3
v_cvt_pkrtz_f16_f32_e64 v1, v2, v3
v_cvt_pk_u16_u32_e64 v1, v2, v3
v_cvt_pk_i16_i32_e64 v1, v2, v3
// Operand kinds, literals, inline constants and modifiers.
s_mov_b32 vcc_hi, 0x12345678
s_mov_b32 s1, 0
s_mov_b32 s1, 1
s_mov_b32 s1, 64
s_mov_b32 s1, -1
s_mov_b32 s1, -16
s_mov_b32 s1, 0.5
s_mov_b32 s1, -0.5
s_mov_b32 s1, 1.0
s_mov_b32 s1, -1.0
s_mov_b32 s1, 2.0
s_mov_b32 s1, -2.0
s_mov_b32 s1, 4.0
s_mov_b32 s1, -4.0
s_mov_b32 s1, 65
s_mov_b32 s1, -17
s_mov_b32 s1, 0x3e22f983
s_mov_b32 s103, m0
s_mov_b32 m0, s0
s_mov_b32 s1, exec_lo
s_mov_b32 s1, exec_hi
s_mov_b32 s1, vcc_lo
s_mov_b32 s1, src_scc
s_mov_b32 s1, src_vccz
s_mov_b32 s1, src_execz
s_mov_b32 s1, ttmp3
s_mov_b32 s1, tba_lo
s_mov_b32 s1, tma_hi
s_mov_b64 s[0:1], exec
s_mov_b64 vcc, s[2:3]
s_and_b64 exec, exec, vcc
s_and_saveexec_b64 s[4:5], vcc
s_add_u32 s1, 0x12345678, s2
s_add_u32 s1, s2, 0xffff0000
s_cselect_b64 s[2:3], -1, 0
s_cmp_eq_u32 s1, 0x1234567
s_cmp_lg_u32 m0, 5
s_cbranch_execz 5
s_cbranch_vccnz 0
s_branch -1
s_branch 32767
s_waitcnt expcnt(0)
s_waitcnt lgkmcnt(0)
s_waitcnt vmcnt(0) expcnt(0) lgkmcnt(0)
s_sendmsg sendmsg(MSG_INTERRUPT)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 2)
s_getreg_b32 s2, hwreg(HW_REG_HW_ID, 8, 4)
s_setreg_imm32_b32 hwreg(HW_REG_TRAPSTS, 0, 8), 0xdeadbeef
s_movk_i32 s1, 0xffff
v_mov_b32 v1, 0.5
v_mov_b32 v1, -4.0
v_mov_b32 v1, 64
v_mov_b32 v1, -16
v_mov_b32 v1, s103
v_mov_b32 v255, v255
v_mov_b32 v1, src_lds_direct
v_mov_b32 v1, 0x3e22f983
v_add_f32 v1, 0x40490fdb, v2
v_mul_f32 v1, 4.0, v2
v_mul_f32 v1, s5, v2
v_cvt_f32_i32 v1, -16
v_cvt_f64_i32 v[1:2], 0x1234
v_add_f32_e64 v1, |v2|, -v3
v_add_f32_e64 v1, s2, 1.0
v_add_f32_e64 v1, v2, v3 clamp div:2
v_mad_f32 v1, -v2, |v3|, -|v4| clamp div:2
v_fma_f64 v[1:2], -v[2:3], v[4:5], |v[6:7]| mul:4
v_fma_f32 v1, 0.5, s2, -1.0
v_cndmask_b32_e64 v1, 0, -1, vcc
v_cndmask_b32_e64 v1, v2, v3, s[100:101]
v_cmp_class_f32_e64 vcc, v1, 3
v_cmp_lt_f32_e64 s[10:11], -v1, |v2|
v_cmp_eq_u32 vcc, 0x1234, v1
v_cmp_eq_u32 vcc, s1, v1
v_add_i32_e64 v1, s[100:101], v2, v3
v_div_scale_f32 v1, s[30:31], v2, v3, v4
v_madak_f32 v1, -1, v3, 0x3f000000
v_madmk_f32 v1, 1.0, 0x3f000000, v3
v_readlane_b32 s1, v2, 63
v_readlane_b32 m0, v255, s101
v_writelane_b32 v1, m0, 0
v_readfirstlane_b32 vcc_lo, v7
s_load_dword s1, s[2:3], s4
s_load_dwordx2 s[2:3], s[4:5], 0x12345
s_load_dwordx8 s[8:15], s[100:101], 0xff
s_buffer_load_dwordx4 s[4:7], s[8:11], m0
s_buffer_load_dword s1, s[96:99], 0x0
v_interp_mov_f32 v1, p0, attr5.z
v_interp_mov_f32 v1, p10, attr63.w
v_interp_p1_f32 v255, v0, attr0.x
ds_read_b64 v[1:2], v3 offset:65535 gds
ds_write_b8 v1, v2
ds_write2st64_b64 v1, v[2:3], v[4:5] offset0:255 offset1:1
buffer_store_byte v1, v2, s[4:7], 0 idxen offset:7
buffer_load_dword v1, off, s[96:99], s101 offset:4095 glc slc
image_sample v[1:5], v[2:3], s[4:11], s[12:15] dmask:0xf tfe
image_sample_c_lz_o v1, v[2:5], s[4:11], s[12:15] dmask:0x1 da
image_load_mip v[1:2], v[2:5], s[4:11] dmask:0x5 r128
buffer_load_dword v1, v2, s[4:7], s1 offen lds
buffer_load_dword v1, off, s[4:7], s1 lds
buffer_store_dword v1, v2, s[4:7], s1 idxen tfe
tbuffer_load_format_xy v[1:2], v2, s[4:7], s1 format:[BUF_NUM_FORMAT_SNORM_OGL] offen
tbuffer_load_format_x v1, v2, s[4:7], s1 format:[BUF_DATA_FORMAT_INVALID] offen
exp mrt0 v1, v2, v3, v4 compr
exp mrt1 v1, v2, off, off compr
exp mrt2 off, off, v6, v6 done compr
exp mrt4 v7, v7, v8, v8 done compr vm
exp mrt3 v5, v5, off, off compr vm
