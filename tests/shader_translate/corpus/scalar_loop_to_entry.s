// A loop whose back branch goes to address 0: the first block is the loop header.
loop:
  s_add_u32 s4, s4, 4
  s_cmp_lt_u32 s4, s2
  s_cbranch_scc1 loop
  s_mov_b32 m0, s4
  s_endpgm
