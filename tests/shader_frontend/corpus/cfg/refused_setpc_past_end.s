  s_getpc_b64 s[4:5]                // 0x0
  s_add_u32 s4, s4, 0x100           // 0x4 -> 0x104
  s_addc_u32 s5, s5, 0              // 0xc
  s_setpc_b64 s[4:5]                // 0x10
  s_endpgm                          // 0x14
