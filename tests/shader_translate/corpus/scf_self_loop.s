// Structuring: a block that branches back to its own start (a lifted loop).
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 0
again:
  s_add_u32 s4, s4, 1
  s_cmp_lt_u32 s4, s2
  s_cbranch_scc1 again
  s_barrier
  s_endpgm
