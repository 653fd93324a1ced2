// Structuring: an unconditional branch to the very next instruction. The branch's goto is
// simply deleted, so the second block's edge must come from somewhere else.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 7
  s_branch next
next:
  s_add_u32 s5, s4, 1
  s_barrier
  s_endpgm
