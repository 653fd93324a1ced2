// Loads texel (0, 0) of 64 images whose T#s lie one after another in the table that user data
// s[0:1] points to, adds their red channels and exports the sum to MRT0 with the valid mask.
// 64 image resources: with the colour target the draw binds 65 images.
  v_mov_b32 v2, 0
  v_mov_b32 v3, 0
  v_mov_b32 v10, 0
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x18
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x20
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x28
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x30
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x38
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x40
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x48
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x50
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x58
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x60
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x68
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x70
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x78
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x80
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x88
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x90
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x98
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xa0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xa8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xb0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xb8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xc0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xc8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xd0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xd8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xe0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xe8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xf0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0xf8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x100
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x108
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x110
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x118
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x120
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x128
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x130
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x138
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x140
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x148
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x150
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x158
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x160
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x168
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x170
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x178
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x180
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x188
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x190
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x198
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1a0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1a8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1b0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1b8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1c0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1c8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1d0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1d8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1e0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1e8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1f0
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  s_load_dwordx8 s[4:11], s[0:1], 0x1f8
  s_waitcnt lgkmcnt(0)
  image_load v[6:9], v[2:3], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v10, v10, v6
  v_mov_b32 v11, 1.0
  exp mrt0 v10, v10, v10, v11 done vm
  s_endpgm
