// Writes the sum of element i of the V#s in s[0:3] and s[4:7] to element i of the V# in s[8:11]:
// two buffers read, one written, as a metadata clear looks.
  buffer_load_dword v1, v0, s[0:3], 0 idxen
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v1, v2
  buffer_store_dword v3, v0, s[8:11], 0 idxen
  s_endpgm
