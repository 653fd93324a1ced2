// Lane instructions of one 64-lane wave with EXEC partly off, in uniform control flow: lane
// writes to lanes 0, 7, 8, 40 and 63, a read of lane 40, first-lane reads under three EXEC
// masks (first active lanes 0, 9 and 41, the masks saved and restored), bit counts of EXEC,
// of a V_CMP result and of a V_CMPX result. The input V# is s[0:3], the output V# s[4:7], the
// local id v0; sixteen result dwords per lane.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mov_b32 v3, v2
  s_movk_i32 s20, 0x700
  s_movk_i32 s21, 0x707
  s_movk_i32 s22, 0x708
  s_movk_i32 s23, 0x740
  s_movk_i32 s24, 0x763
  v_writelane_b32 v3, s20, 0
  v_writelane_b32 v3, s21, 7
  v_writelane_b32 v3, s22, 8
  v_writelane_b32 v3, s23, 40
  v_writelane_b32 v3, s24, 63
  v_readlane_b32 s25, v2, 40
  v_and_b32 v4, 1, v2
  v_cmp_eq_u32 vcc, 1, v4
  s_bcnt1_i32_b64 s26, vcc
  s_bcnt1_i32_b64 s27, exec
  s_mov_b32 s10, 0xF0F0F0F1
  s_mov_b32 s11, 0x0F0F0F0F
  s_and_saveexec_b64 s[12:13], s[10:11]
  v_readfirstlane_b32 s28, v2
  s_bcnt1_i32_b64 s29, exec
  s_mov_b64 exec, s[12:13]
  s_mov_b32 s10, 0xFFFFFE00
  s_mov_b32 s11, -1
  s_and_saveexec_b64 s[12:13], s[10:11]
  v_readfirstlane_b32 s30, v2
  s_bcnt1_i32_b64 s31, exec
  v_cmpx_eq_u32 vcc, 1, v4
  s_bcnt1_i32_b64 s32, vcc
  s_bcnt1_i32_b64 s33, exec
  v_readfirstlane_b32 s34, v2
  s_mov_b64 exec, s[12:13]
  s_mov_b32 s10, 0
  s_mov_b32 s11, 0xFFFFFE00
  s_and_saveexec_b64 s[12:13], s[10:11]
  v_readfirstlane_b32 s35, v2
  s_bcnt1_i32_b64 s36, exec
  s_mov_b64 exec, s[12:13]
  v_lshlrev_b32 v10, 6, v0
  v_mov_b32 v11, s25
  v_mov_b32 v12, s28
  v_mov_b32 v13, s29
  v_mov_b32 v14, s30
  v_mov_b32 v15, s31
  v_mov_b32 v16, s32
  v_mov_b32 v17, s33
  v_mov_b32 v18, s34
  v_mov_b32 v19, s35
  v_mov_b32 v20, s36
  v_mov_b32 v21, s26
  v_mov_b32 v22, s27
  buffer_store_dword v3, v10, s[4:7], 0 offen
  buffer_store_dword v11, v10, s[4:7], 0 offen offset:4
  buffer_store_dword v12, v10, s[4:7], 0 offen offset:8
  buffer_store_dword v13, v10, s[4:7], 0 offen offset:12
  buffer_store_dword v14, v10, s[4:7], 0 offen offset:16
  buffer_store_dword v15, v10, s[4:7], 0 offen offset:20
  buffer_store_dword v16, v10, s[4:7], 0 offen offset:24
  buffer_store_dword v17, v10, s[4:7], 0 offen offset:28
  buffer_store_dword v18, v10, s[4:7], 0 offen offset:32
  buffer_store_dword v19, v10, s[4:7], 0 offen offset:36
  buffer_store_dword v20, v10, s[4:7], 0 offen offset:40
  buffer_store_dword v21, v10, s[4:7], 0 offen offset:44
  buffer_store_dword v22, v10, s[4:7], 0 offen offset:48
  s_endpgm
