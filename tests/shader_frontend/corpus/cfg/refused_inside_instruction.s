// The branch lands on the literal word of the S_MOV_B32 at 0x4.
  s_branch 1                        // 0x0 -> 0x8
  s_mov_b32 s0, 0x12345678          // 0x4
  s_endpgm                          // 0xc
