// A domain shader on the quad domain (u in v0, v in v1) over the hull shader's 32-byte control
// points: x runs from control point 0's x to control point 1's, y from control point 0's y to
// control point 2's, and the top edge bulges by h u (1 - u) v, h the patch constant 0. The
// colour of control point 2 (attribute 1, read as two 64-bit halves) is parameter 0. User data
// s[0:3]: the tessellation constants' V# (dword 3 output base, 5 patch-constant base).
  s_buffer_load_dword s4, s[0:3], 0x3
  s_buffer_load_dword s5, s[0:3], 0x5
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, s4
  ds_read_b32 v10, v2
  ds_read_b32 v11, v2 offset:4
  ds_read_b32 v12, v2 offset:32
  ds_read_b32 v13, v2 offset:68
  ds_read_b64 v[14:15], v2 offset:80
  ds_read_b64 v[16:17], v2 offset:88
  v_mov_b32 v3, s5
  ds_read_b32 v18, v3
  s_waitcnt lgkmcnt(0)
  v_sub_f32 v20, v12, v10
  v_mad_f32 v20, v0, v20, v10
  v_sub_f32 v21, v13, v11
  v_mad_f32 v21, v1, v21, v11
  v_sub_f32 v22, 1.0, v0
  v_mul_f32 v22, v22, v0
  v_mul_f32 v22, v22, v1
  v_mad_f32 v21, v18, v22, v21
  v_mov_b32 v23, 0
  v_mov_b32 v24, 1.0
  exp pos0 v20, v21, v23, v24 done
  exp param0 v14, v15, v16, v17
  s_endpgm
