// 64 lanes exchange values through LDS with no barrier, as code written for one console wave
// in lockstep does: each lane writes its input, reads the lanes 1 and 32 ahead, writes their sum
// to a second area and reads the mirror lane's sum. The input V# is s[0:3], the output V#
// s[4:7], the local id v0; two result dwords per lane.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  ds_write_b32 v1, v2
  v_add_i32 v3, vcc, 1, v0
  v_and_b32 v3, 63, v3
  v_lshlrev_b32 v3, 2, v3
  v_add_i32 v4, vcc, 32, v0
  v_and_b32 v4, 63, v4
  v_lshlrev_b32 v4, 2, v4
  ds_read_b32 v5, v3
  ds_read_b32 v6, v4
  s_waitcnt lgkmcnt(0)
  v_add_i32 v7, vcc, v5, v6
  ds_write_b32 v1, v7 offset:256
  v_sub_i32 v8, vcc, 63, v0
  v_lshlrev_b32 v8, 2, v8
  ds_read_b32 v9, v8 offset:256
  v_lshlrev_b32 v10, 3, v0
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v7, v10, s[4:7], 0 offen
  buffer_store_dword v9, v10, s[4:7], 0 offen offset:4
  s_endpgm
