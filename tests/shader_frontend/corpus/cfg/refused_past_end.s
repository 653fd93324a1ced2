  s_cbranch_scc0 100                // 0x0 -> 0x194
  s_endpgm                          // 0x4
