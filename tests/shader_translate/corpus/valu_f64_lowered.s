// Double arithmetic and conversions per lane: doubles a, b, c from the V# in s[0:3] (24 bytes a
// lane), results through the V# in s[4:7] (48 bytes a lane): a + b, a * b + c, the single of
// a * b + c, the integer of a + b, that integer as a double, the single as a double, and the
// lane id as a double.
  v_mul_u32_u24 v1, 24, v0
  buffer_load_dwordx2 v[2:3], v1, s[0:3], 0 offen
  buffer_load_dwordx2 v[4:5], v1, s[0:3], 0 offen offset:8
  buffer_load_dwordx2 v[6:7], v1, s[0:3], 0 offen offset:16
  s_waitcnt vmcnt(0)
  v_add_f64 v[8:9], v[2:3], v[4:5]
  v_fma_f64 v[10:11], v[2:3], v[4:5], v[6:7]
  v_cvt_f32_f64 v12, v[10:11]
  v_cvt_i32_f64 v13, v[8:9]
  v_cvt_f64_i32 v[14:15], v13
  v_cvt_f64_f32 v[16:17], v12
  v_cvt_f64_u32 v[18:19], v0
  v_mul_u32_u24 v20, 48, v0
  buffer_store_dwordx2 v[8:9], v20, s[4:7], 0 offen
  buffer_store_dwordx2 v[10:11], v20, s[4:7], 0 offen offset:8
  buffer_store_dword v12, v20, s[4:7], 0 offen offset:16
  buffer_store_dword v13, v20, s[4:7], 0 offen offset:20
  buffer_store_dwordx2 v[14:15], v20, s[4:7], 0 offen offset:24
  buffer_store_dwordx2 v[16:17], v20, s[4:7], 0 offen offset:32
  buffer_store_dwordx2 v[18:19], v20, s[4:7], 0 offen offset:40
  s_endpgm
