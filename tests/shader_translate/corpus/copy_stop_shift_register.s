// A shift of a register operand: only small inline constants are followed.
  s_mov_b32 vcc_hi, 0x1234
  s_lshl_b32 s8, s2, 6
  s_endpgm
