// Index and offset together: record = lane id, the byte offset 4 * (lane id & 1) within it;
// the value is stored through a swizzled V# (s[4:7]) at the lane id.
  v_and_b32 v1, 1, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v[0:1], s[0:3], 0 idxen offen
  s_waitcnt vmcnt(0)
  buffer_store_dword v2, v0, s[4:7], 0 idxen
  s_endpgm
