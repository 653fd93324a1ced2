// No S_GETPC_B64 three instructions before: the target is unknown.
  s_mov_b64 s[4:5], s[6:7]          // 0x0
  s_add_u32 s4, s4, 0x100           // 0x4
  s_addc_u32 s5, s5, 0              // 0xc
  s_setpc_b64 s[4:5]                // 0x10
  s_endpgm                          // 0x14
