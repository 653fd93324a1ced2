// Reads buffers s[0:3] and s[4:7] and writes s[8:11] at the thread's index: three V#s in the order
// the copy-shader replacement reads them (commands, source, target).
  buffer_load_dword v1, v0, s[0:3], 0 idxen
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_i32 v2, vcc, v1, v2
  buffer_store_dword v2, v0, s[8:11], 0 idxen
  s_endpgm
