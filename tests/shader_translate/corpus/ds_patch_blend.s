// A domain (tessellation evaluation) stage on VS hardware: the tessellation constants' V# in
// s[0:3] (its nine dwords in guest memory). It reads attribute 0 of output control points 0
// and 1 (the region at dword 3, the stride at dword 1) and the first patch constant (dword 5),
// blends them with the domain coordinates in v0 and v1 and exports the position.
  s_buffer_load_dword s4, s[0:3], 0x3
  s_buffer_load_dword s5, s[0:3], 0x1
  s_buffer_load_dword s6, s[0:3], 0x5
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v5, s4
  v_add_i32 v6, vcc, s5, v5
  v_mov_b32 v7, s6
  ds_read_b32 v8, v5
  ds_read_b32 v9, v6
  ds_read_b32 v10, v7
  s_waitcnt lgkmcnt(0)
  v_mul_f32 v8, v0, v8
  v_mac_f32 v8, v1, v9
  v_add_f32 v8, v8, v10
  v_mov_b32 v11, 1.0
  exp pos0 v8, v8, v8, v11 done
  s_endpgm
