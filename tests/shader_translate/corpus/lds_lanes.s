// LDS exchanges across a barrier, LDS and buffer atomics that wrap at small operands, a
// compare-store only one lane matches, the swizzle forms (kept within 8 lanes) and the lane
// instructions. The input V# is s[0:3], the output V# s[4:7], the lane id v0. Each lane writes
// 16 result dwords from 64 x lane bytes; the buffer counters sit at byte 4096.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_mov_b32 v13, 0
  v_mov_b32 v14, 7
  s_waitcnt vmcnt(0)
  v_not_b32 v3, v2
  ds_write2_b32 v1, v2, v3 offset1:64
  ds_write2_b32 v13, v13, v13 offset0:128 offset1:129
  ds_write_b32 v13, v14 offset:520
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_xor_b32 v4, 4, v1
  ds_read2_b32 v[5:6], v4 offset1:64
  v_mov_b32 v15, 4
  v_mov_b32 v16, 2
  ds_inc_u32 v13, v15 offset:512
  ds_dec_u32 v13, v16 offset:516
  v_add_i32 v17, vcc, 100, v0
  ds_cmpst_rtn_b32 v18, v13, v0, v17 offset:520
  ds_swizzle_b32 v7, v2 offset:swizzle(SWAP,2)
  ds_swizzle_b32 v8, v2 offset:swizzle(QUAD_PERM,3,2,1,0)
  ds_swizzle_b32 v9, v2 offset:swizzle(BITMASK_PERM,"ppi10")
  ds_swizzle_b32 v10, v2 offset:swizzle(QUAD_PERM,2,2,2,2)
  v_readfirstlane_b32 s8, v2
  v_readlane_b32 s9, v2, 5
  v_mov_b32 v11, v2
  v_writelane_b32 v11, s9, 3
  v_mov_b32 v12, s8
  v_mov_b32 v25, s9
  s_movk_i32 s10, 0x1000
  v_mov_b32 v20, 4
  buffer_atomic_inc v20, off, s[4:7], s10 glc
  v_mov_b32 v21, 2
  buffer_atomic_dec v21, off, s[4:7], s10 offset:4 glc
  s_waitcnt vmcnt(0) lgkmcnt(0)
  buffer_wbinvl1_vol
  s_barrier
  ds_read2_b32 v[22:23], v13 offset0:128 offset1:129
  ds_read_b32 v24, v13 offset:520
  v_lshlrev_b32 v26, 6, v0
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v5, v26, s[4:7], 0 offen
  buffer_store_dword v6, v26, s[4:7], 0 offen offset:4
  buffer_store_dword v7, v26, s[4:7], 0 offen offset:8
  buffer_store_dword v8, v26, s[4:7], 0 offen offset:12
  buffer_store_dword v9, v26, s[4:7], 0 offen offset:16
  buffer_store_dword v10, v26, s[4:7], 0 offen offset:20
  buffer_store_dword v11, v26, s[4:7], 0 offen offset:24
  buffer_store_dword v12, v26, s[4:7], 0 offen offset:28
  buffer_store_dword v25, v26, s[4:7], 0 offen offset:32
  buffer_store_dword v18, v26, s[4:7], 0 offen offset:36
  buffer_store_dword v20, v26, s[4:7], 0 offen offset:40
  buffer_store_dword v21, v26, s[4:7], 0 offen offset:44
  buffer_store_dword v22, v26, s[4:7], 0 offen offset:48
  buffer_store_dword v23, v26, s[4:7], 0 offen offset:52
  buffer_store_dword v24, v26, s[4:7], 0 offen offset:56
  s_endpgm
