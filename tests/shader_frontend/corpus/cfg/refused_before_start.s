  s_nop 0                           // 0x0
  s_cbranch_vccz -5                 // 0x4 -> -0xc
  s_endpgm                          // 0x8
