// Two textures from the table at s[0:1] (T# 0 at 0, T# 1 at 32, S# 0 at 64, S# 1 at 80 bytes),
// each sampled at the interpolated parameter 0; exports their sum to MRT0.
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_load_dwordx8 s[12:19], s[0:1], 0x8
  s_load_dwordx8 s[20:27], s[0:1], 0x10
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  s_waitcnt lgkmcnt(0)
  image_sample v[4:7], v[2:3], s[4:11], s[20:23] dmask:0xf
  image_sample v[8:11], v[2:3], s[12:19], s[24:27] dmask:0xf
  s_waitcnt vmcnt(0)
  v_add_f32 v4, v4, v8
  v_add_f32 v5, v5, v9
  v_add_f32 v6, v6, v10
  v_add_f32 v7, v7, v11
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
