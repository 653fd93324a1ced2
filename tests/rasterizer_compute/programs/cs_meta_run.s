// Writes the sum of element i of the V#s in s[0:3], s[4:7] and s[8:11] to element i of the V# in
// s[12:15]: three buffers read, so a write to metadata is no clear.
  buffer_load_dword v1, v0, s[0:3], 0 idxen
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  buffer_load_dword v3, v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_i32 v4, vcc, v1, v2
  v_add_i32 v4, vcc, v4, v3
  buffer_store_dword v4, v0, s[12:15], 0 idxen
  s_endpgm
