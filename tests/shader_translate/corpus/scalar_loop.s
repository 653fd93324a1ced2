// A counted scalar loop: one block before, the loop body, and the exit.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 0
  s_mov_b32 s5, 0
loop:
  s_add_u32 s5, s5, s4
  s_add_u32 s4, s4, 1
  s_cmp_lt_u32 s4, s2
  s_cbranch_scc1 loop
  s_mov_b32 m0, s5
  s_endpgm
