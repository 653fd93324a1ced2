// Vector integer, bit, carry and compare rows in their VOP2, VOPC and VOP3 forms, over the
// inputs v0 and v1; results in v2-v25, masks in s[4:9] and VCC, a CMPX at the end.
  s_mov_b32 vcc_hi, 0x1234
  v_mov_b32 v20, 1
  v_add_i32 v2, vcc, v0, v1
  v_addc_u32 v3, vcc, v0, v1, vcc
  v_sub_i32_e64 v4, s[4:5], v0, v1
  v_subb_u32_e64 v5, s[10:11], v1, v0, s[4:5]
  v_mad_u64_u32 v[6:7], s[6:7], v0, v1, v[2:3]
  v_cmp_gt_u32 vcc, v0, v1
  v_cndmask_b32 v8, v0, v1, vcc
  v_cmp_class_f32 vcc, v0, v1
  v_cndmask_b32 v9, 0, v20, vcc
  v_bfe_u32 v10, v0, 4, 8
  v_bfe_i32 v11, v1, v0, 5
  v_ffbh_u32 v12, v0
  v_alignbit_b32 v13, v0, v1, 8
  v_lshl_b64 v[14:15], v[0:1], 3
  v_mbcnt_lo_u32_b32 v16, -1, 0
  v_mbcnt_hi_u32_b32 v16, -1, v16
  v_sad_u32 v17, v0, v1, 0
  v_mul_hi_u32 v18, v0, v1
  v_bcnt_u32_b32_e64 v19, v0, 0
  v_min3_u32 v21, v0, v1, v2
  v_med3_i32 v22, v0, v1, 0
  v_cmp_lt_i32_e64 s[8:9], v0, v1
  v_cndmask_b32_e64 v23, 0, v20, s[8:9]
  v_xor_b32 v24, v0, v1
  v_bfi_b32 v25, v0, v1, v24
  v_cmpx_ne_u32 vcc, v0, v1
  s_endpgm
