// A conditional branch to the next instruction makes no label and ends no block.
  s_cmp_eq_u32 s0, 0                // 0x0
  s_cbranch_scc1 0                  // 0x4
  v_mov_b32 v0, 0                   // 0x8
  s_endpgm                          // 0xc
