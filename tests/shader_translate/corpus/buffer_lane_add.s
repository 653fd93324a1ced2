// One dword per lane through the V# in s[0:3] (byte offsets from the lane id), plus the lane id
// times 3 plus 0x1000, stored through the V# in s[4:7].
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mul_u32_u24 v3, 3, v0
  v_add_i32 v2, vcc, v2, v3
  v_add_i32 v2, vcc, 0x1000, v2
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
