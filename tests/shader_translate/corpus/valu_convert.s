// Vector conversions between integers, halves, floats and doubles, and the packing forms.
  s_mov_b32 vcc_hi, 0x1234
  v_cvt_f32_i32 v3, v0
  v_cvt_f32_u32 v4, v1
  v_cvt_i32_f32 v5, v3
  v_cvt_u32_f32 v5, v4
  v_cvt_flr_i32_f32 v6, v3
  v_cvt_rpi_i32_f32 v6, v4
  v_cvt_f64_i32 v[8:9], v0
  v_cvt_f64_u32 v[8:9], v1
  v_cvt_i32_f64 v7, v[8:9]
  v_cvt_f32_f64 v7, v[8:9]
  v_cvt_f64_f32 v[10:11], v7
  v_cvt_f16_f32 v12, v3
  v_cvt_f32_f16 v12, v12
  v_cvt_off_f32_i4 v13, 9
  v_cvt_off_f32_i4 v13, v0
  v_cvt_f32_ubyte0 v14, v0
  v_cvt_f32_ubyte1 v14, v0
  v_cvt_f32_ubyte2 v14, v0
  v_cvt_f32_ubyte3 v14, v0
  v_cvt_pknorm_i16_f32 v15, v3, v4
  v_cvt_pknorm_u16_f32 v15, v3, v4
  v_cvt_pkrtz_f16_f32 v15, v3, v4
  v_cvt_pk_u16_u32 v16, v0, v1
  v_cvt_pk_i16_i32 v16, v0, v1
  v_cvt_pk_u8_f32 v17, v3, v1, v2
  v_cvt_f32_i32_e64 v18, v0 clamp
  s_endpgm
