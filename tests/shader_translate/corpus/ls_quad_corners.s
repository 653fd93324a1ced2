// A local shader: corner i of a quad patch from the vertex index (x -0.7 for even i, 0.7 for
// odd; y -0.7 for i below 2, else 0.3), handed to the hull shader in LDS as attribute 0 (the
// position, bytes 0-15) and attribute 1, the colour (0.25, 0.75, 0.5, 1; bytes 16-31). Each
// vertex writes at LDS address 0: the host hands one vertex at a time.
  v_and_b32 v1, 1, v0
  v_cmp_eq_u32 vcc, 0, v1
  v_mov_b32 v2, 0x3f333333
  v_mov_b32 v3, 0xbf333333
  v_cndmask_b32 v4, v2, v3, vcc
  v_and_b32 v1, 2, v0
  v_cmp_eq_u32 vcc, 0, v1
  v_mov_b32 v5, 0x3e99999a
  v_cndmask_b32 v5, v5, v3, vcc
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  v_mov_b32 v8, 0.5
  v_mov_b32 v9, 0x3e800000
  v_mov_b32 v10, 0x3f400000
  v_mov_b32 v11, 0
  ds_write2_b32 v11, v4, v5 offset1:1
  ds_write2_b32 v11, v6, v7 offset0:2 offset1:3
  ds_write_b64 v11, v[9:10] offset:16
  ds_write2_b32 v11, v8, v7 offset0:6 offset1:7
  s_endpgm
