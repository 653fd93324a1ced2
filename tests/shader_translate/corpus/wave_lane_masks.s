// The whole-wave lane operations in uniform control flow: a ballot of the odd inputs (VCC),
// lane ranks (V_MBCNT over all lanes and over the ballot), a read of lane 40 and the ballot's
// population. The input V# is s[0:3], the output V# s[4:7], the local id v0; eight result
// dwords per lane.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_eq_u32 vcc, 1, v3
  v_mov_b32 v4, vcc_lo
  v_mov_b32 v5, vcc_hi
  v_mbcnt_lo_u32_b32 v6, -1, 0
  v_mbcnt_hi_u32_b32 v6, -1, v6
  v_mbcnt_lo_u32_b32 v7, vcc_lo, 0
  v_mbcnt_hi_u32_b32 v7, vcc_hi, v7
  v_readlane_b32 s8, v2, 40
  v_mov_b32 v8, s8
  s_bcnt1_i32_b64 s9, vcc
  v_mov_b32 v9, s9
  v_lshlrev_b32 v10, 5, v0
  buffer_store_dword v4, v10, s[4:7], 0 offen
  buffer_store_dword v5, v10, s[4:7], 0 offen offset:4
  buffer_store_dword v6, v10, s[4:7], 0 offen offset:8
  buffer_store_dword v7, v10, s[4:7], 0 offen offset:12
  buffer_store_dword v8, v10, s[4:7], 0 offen offset:16
  buffer_store_dword v9, v10, s[4:7], 0 offen offset:20
  s_endpgm
