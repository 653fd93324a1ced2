// Structuring: a loop left from its middle (goto moved out of an if, then a loop).
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 0
loop:
  s_add_u32 s4, s4, 1
  s_cmp_eq_u32 s4, s3
  s_cbranch_scc1 out
  s_cmp_lt_u32 s4, s2
  s_cbranch_scc1 loop
out:
  s_barrier
  s_endpgm
