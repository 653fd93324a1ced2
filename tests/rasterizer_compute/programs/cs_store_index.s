// Thread i of group g writes (64 g + i) * 3 + s4 to element 64 g + i of the V# in s[0:3]; the
// group id follows the 5 user SGPRs.
  s_lshl_b32 s6, s5, 6
  v_add_i32 v1, vcc, s6, v0
  v_mul_u32_u24 v2, 3, v1
  v_add_i32 v2, vcc, s4, v2
  buffer_store_dword v2, v1, s[0:3], 0 idxen
  s_endpgm
