// The V#s sit two tables away from the user data: s[2:3] points at a table whose dwords 4-5
// point at a table holding the input V# (dwords 0-3) and the output V# (dwords 4-7). Each lane
// loads its dword, adds 0x1000 and stores it.
  s_load_dwordx2 s[4:5], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  s_load_dwordx8 s[8:15], s[4:5], 0x0
  s_waitcnt lgkmcnt(0)
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v2, vcc, 0x1000, v2
  buffer_store_dword v2, v1, s[12:15], 0 offen
  s_endpgm
