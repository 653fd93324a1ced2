// Vector integer rows over per-lane inputs: a, b and c from a 12-byte record at the lane id;
// eight results stored to a 32-byte record at the lane id.
  buffer_load_dwordx3 v[1:3], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_bfe_u32 v4, v1, v2, v3
  v_bfe_i32 v5, v1, v2, v3
  v_alignbit_b32 v6, v1, v2, v3
  v_alignbyte_b32 v7, v1, v2, v3
  v_sad_u32 v8, v1, v2, v3
  v_ffbh_u32 v9, v1
  v_ffbh_i32 v10, v1
  v_mul_i32_i24 v11, v1, v2
  buffer_store_dwordx4 v[4:7], v0, s[4:7], 0 idxen
  buffer_store_dwordx4 v[8:11], v0, s[4:7], 0 idxen offset:16
  s_endpgm
