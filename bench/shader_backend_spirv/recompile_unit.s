// One unit of the recompile benchmark's game-sized compute shader, repeated about 100 times
// (its branches stay inside it): buffer loads and stores through the V# in s[0:3], an image
// sample through the T# in s[4:11] and the S# in s[12:15], float and integer vector ALU, an LDS
// exchange across a barrier, an if under EXEC and a counted loop.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  buffer_load_dword v3, v1, s[0:3], 0 offen offset:256
  s_waitcnt vmcnt(0)
  v_cvt_f32_u32 v4, v2
  v_cvt_f32_u32 v5, v3
  v_mul_f32 v6, v4, v5
  v_mad_f32 v7, v4, v5, v6
  v_add_f32 v8, 1.0, v7
  image_sample_lz v[10:13], v[4:5], s[4:11], s[12:15] dmask:0xf
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v11
  v_max_f32 v12, v12, v13
  v_mul_f32 v10, v10, v12
  ds_write_b32 v1, v10
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_xor_b32 v14, 4, v1
  ds_read_b32 v15, v14
  s_waitcnt lgkmcnt(0)
  v_add_f32 v16, v15, v8
  v_cmp_gt_f32 vcc, 0, v16
  s_and_saveexec_b64 s[20:21], vcc
  s_cbranch_execz skip
  v_mul_f32 v16, -1.0, v16
  v_sqrt_f32 v16, v16
skip:
  s_mov_b64 exec, s[20:21]
  s_mov_b32 s22, 0
loop:
  v_add_f32 v16, 0.5, v16
  v_mul_f32 v17, v16, v16
  v_fma_f32 v18, v17, v16, v4
  v_min_f32 v16, v18, v8
  s_add_u32 s22, s22, 1
  s_cmp_lt_u32 s22, 4
  s_cbranch_scc1 loop
  v_cvt_u32_f32 v19, v16
  v_and_b32 v19, 0xffff, v19
  v_or_b32 v19, v19, v2
  v_lshrrev_b32 v20, 3, v19
  v_add_i32 v20, vcc, v20, v3
  v_bfe_u32 v21, v20, 4, 8
  buffer_store_dword v20, v1, s[0:3], 0 offen offset:512
  buffer_store_dword v21, v1, s[0:3], 0 offen offset:768
