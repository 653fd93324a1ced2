// Shared memory written partly in a branch only some lanes take, then read across lanes with
// no S_BARRIER: every lane stores its input, lanes 0-39 (EXEC from V_CMPX on the local id)
// overwrite theirs with three times it, and after EXEC is restored each lane reads the word of
// the lane 9 ahead. The input V# is s[0:3], the output V# s[4:7], the local id v0; one result
// dword per lane.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  ds_write_b32 v1, v2
  v_mul_lo_u32 v3, v2, 3
  s_mov_b64 s[12:13], exec
  v_cmpx_gt_u32 vcc, 40, v0
  ds_write_b32 v1, v3
  s_mov_b64 exec, s[12:13]
  v_add_i32 v4, vcc, 9, v0
  v_and_b32 v4, 63, v4
  v_lshlrev_b32 v4, 2, v4
  ds_read_b32 v5, v4
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v5, v1, s[4:7], 0 offen
  s_endpgm
