// Lanes written and read back with constant lane numbers, all below 8 (lavapipe's host
// subgroup): V_READFIRSTLANE_B32 and V_READLANE_B32 of the loaded v2, V_WRITELANE_B32 into v3
// (v2 + 1000 elsewhere), reads of v3's written lanes that read-lane elimination forwards from
// the writes (one past a write to another lane), and one read of an unwritten lane that stays.
// Input dwords through s[0:3]; per lane 32 bytes out through s[4:7]: v3, s11, s12, s13, s15,
// s8, s9.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_readfirstlane_b32 s8, v2
  v_readlane_b32 s9, v2, 5
  v_add_i32 v3, vcc, 0x3e8, v2
  v_writelane_b32 v3, s8, 2
  v_writelane_b32 v3, s9, 6
  s_add_u32 s10, s8, s9
  v_writelane_b32 v3, s10, 7
  v_readlane_b32 s11, v3, 6
  v_readlane_b32 s12, v3, 2
  v_readlane_b32 s13, v3, 1
  s_mul_i32 s14, s11, 3
  v_writelane_b32 v3, s14, 4
  v_readlane_b32 s15, v3, 7
  v_lshlrev_b32 v4, 5, v0
  buffer_store_dword v3, v4, s[4:7], 0 offen
  v_mov_b32 v5, s11
  buffer_store_dword v5, v4, s[4:7], 0 offen offset:4
  v_mov_b32 v5, s12
  buffer_store_dword v5, v4, s[4:7], 0 offen offset:8
  v_mov_b32 v5, s13
  buffer_store_dword v5, v4, s[4:7], 0 offen offset:12
  v_mov_b32 v5, s15
  buffer_store_dword v5, v4, s[4:7], 0 offen offset:16
  v_mov_b32 v5, s8
  buffer_store_dword v5, v4, s[4:7], 0 offen offset:20
  v_mov_b32 v5, s9
  buffer_store_dword v5, v4, s[4:7], 0 offen offset:24
  s_endpgm
