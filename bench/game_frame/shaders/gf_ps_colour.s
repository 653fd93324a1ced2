// Exports the colour of the draw's record (words 8-11, four floats; its V# in s[0:3]) to MRT0.
  s_buffer_load_dwordx4 s[4:7], s[0:3], 0x8
  s_mov_b32 s20, VARIANT
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v0, s4
  v_mov_b32 v1, s5
  v_mov_b32 v2, s6
  v_mov_b32 v3, s7
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
