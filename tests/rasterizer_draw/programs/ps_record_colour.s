// Exports to MRT0 the sum of the first and the second four floats of the constant record behind
// the V# in user data s[0:3]: eight dwords read, so a record of 16 bytes or less reads zeros for
// the second four.
  s_buffer_load_dwordx8 s[4:11], s[0:3], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v0, s8
  v_mov_b32 v1, s9
  v_mov_b32 v2, s10
  v_mov_b32 v3, s11
  v_add_f32 v0, s4, v0
  v_add_f32 v1, s5, v1
  v_add_f32 v2, s6, v2
  v_add_f32 v3, s7, v3
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
