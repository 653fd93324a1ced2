// No branches: one block that ends the program.
  v_mov_b32 v0, 1.0                 // 0x0
  s_mov_b32 s0, 0x12345678          // 0x4
  exp mrt0 v0, v0, v0, v0 done vm   // 0xc
  s_endpgm                          // 0x14
