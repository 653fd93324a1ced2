// A scalar compute shader of arithmetic on its user data, which the recompiler translates today.
  s_mov_b32 vcc_hi, 0x83
  s_add_u32 s9, s0, s2
  s_cmp_lt_u32 s9, 64
  s_cselect_b32 s11, s9, 64
  s_endpgm
