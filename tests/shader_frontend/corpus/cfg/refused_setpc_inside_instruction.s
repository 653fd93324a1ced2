// 0x0 + 4 + 0x80 = 0x84 is the literal word of the S_MOV_B32 at 0x80.
  s_getpc_b64 s[4:5]                // 0x0
  s_add_u32 s4, s4, 0x80            // 0x4
  s_addc_u32 s5, s5, 0              // 0xc
  s_setpc_b64 s[4:5]                // 0x10
  s_nop 0                           // 0x14
  .rept 14
  s_mov_b32 s0, 0x12345678          // 0x18 .. 0x80
  .endr
  s_endpgm                          // 0x88
