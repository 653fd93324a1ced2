// Structuring: a label reached only by falling into it once the block that branches to it is
// dropped as unreachable.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 7
join:
  s_add_u32 s5, s4, 1
  s_barrier
  s_endpgm
  s_branch join
