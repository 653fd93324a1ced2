// A hull shader over quad patches of four control points of 32 bytes. Each invocation copies
// its input control point (position, colour) to its output control point, writes the bump
// height 1.2 as patch constant 0, and stores every edge and inside factor as 4.0 into the
// factor buffer. User data: s[0:3] the tessellation constants' V#, s[4:7] the factor buffer's
// V#; s8 holds the factor buffer base. Tessellation constants: dword 0 input stride, 1 output
// stride, 3 output base, 5 patch-constant base.
  s_buffer_load_dwordx4 s[12:15], s[0:3], 0x0
  s_buffer_load_dword s16, s[0:3], 0x5
  v_bfe_u32 v3, v1, 8, 5
  s_waitcnt lgkmcnt(0)
  v_mul_u32_u24 v4, s12, v3
  ds_read2_b32 v[20:21], v4 offset1:1
  ds_read2_b32 v[22:23], v4 offset0:2 offset1:3
  ds_read_b64 v[24:25], v4 offset:16
  ds_read_b64 v[26:27], v4 offset:24
  v_mul_u32_u24 v5, s13, v3
  v_add_i32 v5, vcc, s15, v5
  s_waitcnt lgkmcnt(0)
  ds_write2_b32 v5, v20, v21 offset1:1
  ds_write2_b32 v5, v22, v23 offset0:2 offset1:3
  ds_write_b64 v5, v[24:25] offset:16
  ds_write_b64 v5, v[26:27] offset:24
  v_mov_b32 v6, s16
  v_mov_b32 v7, 0x3f99999a
  ds_write_b32 v6, v7
  v_mov_b32 v10, 4.0
  v_mov_b32 v11, 4.0
  v_mov_b32 v12, 4.0
  v_mov_b32 v13, 4.0
  v_mov_b32 v14, 4.0
  v_mov_b32 v15, 4.0
  buffer_store_dwordx4 v[10:13], off, s[4:7], s8
  buffer_store_dwordx2 v[14:15], off, s[4:7], s8 offset:16
  s_endpgm
