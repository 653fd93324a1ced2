// Structuring: a program that never ends (the list ends in Unreachable).
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 1
spin:
  s_add_u32 s4, s4, 1
  s_branch spin
