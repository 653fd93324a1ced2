// A ends with a conditional branch to C; B follows A and falls into C.
  s_cmp_eq_u32 s0, 0                // 0x0  A
  s_cbranch_scc1 C                  // 0x4
  v_mov_b32 v0, 1.0                 // 0x8  B
C:
  v_add_f32 v0, v0, v1              // 0xc  C
  s_endpgm                          // 0x10
