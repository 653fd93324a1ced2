// A hull (tessellation control) stage: the tessellation constants' V# in s[0:3] (its nine
// dwords in guest memory), the tessellation-factor buffer's V# in s[4:7], its base in s8 after
// the eight user-data registers. Each invocation copies attribute 0 of its input control point
// to its output control point, then stores four triangle factors.
  s_buffer_load_dword s10, s[0:3], 0x0
  s_buffer_load_dword s11, s[0:3], 0x1
  s_buffer_load_dword s12, s[0:3], 0x3
  s_waitcnt lgkmcnt(0)
  v_bfe_u32 v2, v1, 8, 5
  v_mul_u32_u24 v3, s10, v2
  ds_read_b32 v4, v3
  v_mul_u32_u24 v5, s11, v2
  v_add_i32 v5, vcc, s12, v5
  s_waitcnt lgkmcnt(0)
  ds_write_b32 v5, v4
  v_mov_b32 v6, 1.0
  v_mov_b32 v7, 2.0
  v_mov_b32 v8, 3.0
  v_mov_b32 v9, 4.0
  buffer_store_dwordx4 v[6:9], off, s[4:7], s8
  s_endpgm
