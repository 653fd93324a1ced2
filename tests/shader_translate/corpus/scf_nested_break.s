// Structuring: an inner loop whose exit leaves the outer loop too (a break).
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 0
outer:
  s_mov_b32 s5, 0
inner:
  s_add_u32 s5, s5, 1
  s_cmp_eq_u32 s5, s3
  s_cbranch_scc1 done
  s_cmp_lt_u32 s5, s2
  s_cbranch_scc1 inner
  s_add_u32 s4, s4, 1
  s_cmp_lt_u32 s4, s2
  s_cbranch_scc1 outer
done:
  s_barrier
  s_endpgm
