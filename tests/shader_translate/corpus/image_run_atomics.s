// Every lane runs one atomic of each kind on its own texel of the R32 UINT T# in s[4:11] and
// stores the eight old values to the buffer in s[0:3], 32 bytes per lane: add 1 at (0,0), UMIN
// lane+10 at (1,0), SMAX lane-32 at (2,0), compare-swap 5 to lane+100 at (3,0), INC wrapping at
// 4 at (0,1), DEC wrapping at 2 at (1,1), SMIN 31-lane at (2,1), UMAX 3 x lane at (3,1).
  v_mov_b32 v2, 0
  v_mov_b32 v3, 0
  v_mov_b32 v10, 1
  image_atomic_add v10, v[2:3], s[4:11] dmask:0x1 unorm glc
  v_mov_b32 v2, 1
  v_add_i32 v11, vcc, 10, v0
  image_atomic_umin v11, v[2:3], s[4:11] dmask:0x1 unorm glc
  v_mov_b32 v2, 2
  v_subrev_i32 v12, vcc, 32, v0
  image_atomic_smax v12, v[2:3], s[4:11] dmask:0x1 unorm glc
  v_mov_b32 v2, 3
  v_add_i32 v13, vcc, 100, v0
  v_mov_b32 v14, 5
  image_atomic_cmpswap v[13:14], v[2:3], s[4:11] dmask:0x3 unorm glc
  v_mov_b32 v3, 1
  v_mov_b32 v2, 0
  v_mov_b32 v15, 4
  image_atomic_inc v15, v[2:3], s[4:11] dmask:0x1 unorm glc
  v_mov_b32 v2, 1
  v_mov_b32 v16, 2
  image_atomic_dec v16, v[2:3], s[4:11] dmask:0x1 unorm glc
  v_mov_b32 v2, 2
  v_sub_i32 v17, vcc, 31, v0
  image_atomic_smin v17, v[2:3], s[4:11] dmask:0x1 unorm glc
  v_mov_b32 v2, 3
  v_mul_u32_u24 v18, 3, v0
  image_atomic_umax v18, v[2:3], s[4:11] dmask:0x1 unorm glc
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v20, 5, v0
  buffer_store_dword v10, v20, s[0:3], 0 offen
  buffer_store_dword v11, v20, s[0:3], 0 offen offset:4
  buffer_store_dword v12, v20, s[0:3], 0 offen offset:8
  buffer_store_dword v13, v20, s[0:3], 0 offen offset:12
  buffer_store_dword v15, v20, s[0:3], 0 offen offset:16
  buffer_store_dword v16, v20, s[0:3], 0 offen offset:20
  buffer_store_dword v17, v20, s[0:3], 0 offen offset:24
  buffer_store_dword v18, v20, s[0:3], 0 offen offset:28
  s_endpgm
