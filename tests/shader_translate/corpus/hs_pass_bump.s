// A pass-through hull shader (output base 0, equal strides, one output control point): the
// host copies its input control points to the outputs. It writes the bump height 1.2 as patch
// constant 0, which this layout bases on tessellation-constant dword 3, and stores every edge
// and inside factor as 4.0. User data: s[0:3] the constants' V#, s[4:7] the factor buffer's
// V#; s8 holds the factor buffer base.
  s_buffer_load_dword s12, s[0:3], 0x3
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v6, s12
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
