// Structuring: a conditional skip over one block (an if with its merge).
  s_mov_b32 vcc_hi, 0x1234
  s_cmp_eq_u32 s2, 0
  s_cbranch_scc1 skip
  s_mul_i32 s4, s2, 3
skip:
  s_barrier
  s_endpgm
