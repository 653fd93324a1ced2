// Samples the texture (T# in s[0:7], S# in s[8:11]) at parameter 0's (u, v) and exports its
// colour with the alpha of the draw's record (word 11; its V# in s[12:15]) to MRT0.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  s_buffer_load_dword s16, s[12:15], 0xb
  image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
  s_mov_b32 s20, VARIANT
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_mov_b32 v7, s16
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
