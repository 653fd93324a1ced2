// Vector moves and float arithmetic in every encoding they come in, with modifiers.
  s_mov_b32 vcc_hi, 0x1234
  v_nop
  v_mov_b32 v3, v0
  v_mov_b32_e64 v4, v1
  v_mov_b32 v5, 0.5
  v_cndmask_b32 v6, v3, v4, vcc
  v_cndmask_b32_e64 v6, v3, v4, s[2:3]
  s_mov_b32 m0, 2
  v_movrels_b32 v7, v3
  v_movreld_b32 v8, v4
  v_movrelsd_b32 v9, v3
  v_add_f32 v10, v3, v4
  v_add_f32_e64 v10, |v3|, -v4 clamp
  v_sub_f32 v11, v3, v4
  v_subrev_f32_e64 v11, v3, v4 mul:2
  v_mul_f32 v12, v3, v4
  v_mul_legacy_f32 v12, v3, v12
  v_mac_f32 v12, v3, v4
  v_mac_legacy_f32 v12, v3, v4
  v_mad_f32 v13, v3, v4, v5
  v_mad_legacy_f32 v13, -v3, v4, v13 div:2
  v_madmk_f32 v14, v3, 0x40490fdb, v4
  v_madak_f32 v14, v3, v4, 0x3e800000
  v_fma_f32 v15, v3, v4, v5
  v_min_f32 v16, v3, v4
  v_max_f32 v16, v16, v5
  v_min_legacy_f32 v17, v3, v4
  v_max_legacy_f32 v17, v17, v4
  v_min3_f32 v18, v3, v4, v5
  v_max3_f32 v18, v18, v4, v5
  v_med3_f32 v18, v18, v4, v5
  v_ldexp_f32 v19, v3, v0
  v_fract_f32 v20, v3
  v_trunc_f32 v20, v20
  v_ceil_f32 v20, v20
  v_rndne_f32 v20, v20
  v_floor_f32 v20, v20
  v_exp_f32 v21, v3
  v_log_f32 v21, v21
  v_log_clamp_f32 v21, v21
  v_rcp_f32 v22, v3
  v_rcp_clamp_f32 v22, v22
  v_rcp_iflag_f32 v22, v22
  v_rcp_legacy_f32 v22, v22
  v_rsq_f32 v23, v3
  v_rsq_clamp_f32 v23, v23
  v_rsq_legacy_f32 v23, v23
  v_sqrt_f32 v24, v3
  v_sin_f32 v24, v24
  v_cos_f32 v24, v24
  v_frexp_exp_i32_f32 v25, v3
  v_frexp_mant_f32 v25, v3
  v_add_f64 v[26:27], v[3:4], v[5:6]
  v_mul_f64 v[26:27], v[26:27], v[3:4]
  v_max_f64 v[26:27], v[26:27], 1.0
  v_fma_f64 v[28:29], v[26:27], v[3:4], v[5:6]
  v_floor_f64 v[28:29], v[28:29]
  v_fract_f64 v[28:29], v[28:29]
  v_rcp_f64 v[28:29], -v[28:29]
  v_frexp_exp_i32_f64 v30, v[28:29]
  v_frexp_mant_f64 v[28:29], v[28:29]
  v_cubeid_f32 v31, v3, v4, v5
  v_cubesc_f32 v31, v3, v4, v5
  v_cubetc_f32 v31, v3, v4, v5
  v_cubema_f32 v31, v3, v4, v5
  s_endpgm
