// A double made from an integer and converted straight back, with no register pair read in
// between, stored as a byte: the lane id times 5 plus 250, through the V# in s[0:3], one dword
// per lane.
  v_mul_u32_u24 v1, 5, v0
  v_add_i32 v1, vcc, 0xfa, v1
  v_cvt_f64_u32 v[2:3], v1
  v_cvt_i32_f64 v4, v[2:3]
  v_lshlrev_b32 v5, 2, v0
  buffer_store_byte v4, v5, s[0:3], 0 offen
  s_endpgm
