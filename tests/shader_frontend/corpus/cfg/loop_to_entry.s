// A backward branch to address 0: an empty entry block goes ahead of the loop header.
Head:
  s_add_u32 s0, s0, 4               // 0x0
  s_cmp_lt_u32 s0, 64               // 0x4
  s_cbranch_scc1 Head               // 0x8
  s_endpgm                          // 0xc
