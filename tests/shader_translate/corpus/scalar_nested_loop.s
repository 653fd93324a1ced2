// Nested counted loops with a conditional add in the inner body: phis in both headers, a merge
// inside the inner loop, and values that stay unchanged around the outer back edge.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 0
  s_mov_b32 s6, 0
outer:
  s_mov_b32 s5, 0
inner:
  s_cmp_eq_u32 s5, 3
  s_cbranch_scc1 skip
  s_add_u32 s6, s6, s5
skip:
  s_add_u32 s5, s5, 1
  s_cmp_lt_u32 s5, s3
  s_cbranch_scc1 inner
  s_add_u32 s4, s4, 1
  s_cmp_lt_u32 s4, s2
  s_cbranch_scc1 outer
  s_mov_b32 m0, s6
  s_endpgm
