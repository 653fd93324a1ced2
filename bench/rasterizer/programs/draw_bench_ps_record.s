// As draw_bench_ps, with the four floats of the constant record behind the V# in s[4:7] added to
// the sum: the T# table at s[0:1], the loaded T#s at s[8:23], the S#s at s[24:31].
  s_load_dwordx8 s[8:15], s[0:1], 0x0
  s_load_dwordx8 s[16:23], s[0:1], 0x8
  s_load_dwordx8 s[24:31], s[0:1], 0x10
  s_buffer_load_dwordx4 s[32:35], s[4:7], 0x0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  s_waitcnt lgkmcnt(0)
  image_sample v[4:7], v[2:3], s[8:15], s[24:27] dmask:0xf
  image_sample v[8:11], v[2:3], s[16:23], s[28:31] dmask:0xf
  s_waitcnt vmcnt(0)
  v_add_f32 v4, v4, v8
  v_add_f32 v5, v5, v9
  v_add_f32 v6, v6, v10
  v_add_f32 v7, v7, v11
  v_add_f32 v4, s32, v4
  v_add_f32 v5, s33, v5
  v_add_f32 v6, s34, v6
  v_add_f32 v7, s35, v7
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
