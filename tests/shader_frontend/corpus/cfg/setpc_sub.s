// S_SUB_U32 subtracts the literal: 0x54 + 4 - 0x58 = 0x0, a loop back to the entry.
  .rept 20
  v_mov_b32 v0, 0                   // 0x0 .. 0x4c
  .endr
  s_cbranch_scc0 End                // 0x50
  s_getpc_b64 s[6:7]                // 0x54
  s_sub_u32 s6, s6, 0x58            // 0x58
  s_subb_u32 s7, s7, 0              // 0x60
  s_setpc_b64 s[6:7]                // 0x64
End:
  s_endpgm                          // 0x68
