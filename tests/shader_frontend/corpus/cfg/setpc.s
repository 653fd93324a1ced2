// S_GETPC_B64 at 0x10 builds 0x10 + 4 + 0x100 = 0x114; S_SETPC_B64 jumps there.
  s_nop 0                           // 0x0
  s_nop 0                           // 0x4
  s_nop 0                           // 0x8
  s_nop 0                           // 0xc
  s_getpc_b64 s[4:5]                // 0x10
  s_add_u32 s4, s4, 0x100           // 0x14
  s_addc_u32 s5, s5, 0              // 0x1c
  s_setpc_b64 s[4:5]                // 0x20
  .rept 60
  v_mov_b32 v0, 0                   // 0x24 .. 0x110: skipped, removed as unreachable
  .endr
  v_mov_b32 v1, 1.0                 // 0x114
  s_endpgm                          // 0x118
