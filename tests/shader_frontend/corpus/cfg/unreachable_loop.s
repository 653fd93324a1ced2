// A loop that nothing enters: its block is its own predecessor, so counting alone keeps it.
  s_cmp_eq_u32 s0, 0                // 0x0
  s_branch End                      // 0x4
Loop:
  s_add_u32 s1, s1, 1               // 0x8   nothing reaches
  s_cmp_lt_u32 s1, 4                // 0xc
  s_cbranch_scc1 Loop               // 0x10
End:
  s_endpgm                          // 0x14
