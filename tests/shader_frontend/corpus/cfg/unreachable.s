// The block after the unconditional branch has no predecessor and is removed; D keeps the
// count that the removed block gave it.
  s_cmp_eq_u32 s0, 0                // 0x0   A
  s_cbranch_scc1 D                  // 0x4
  s_branch C                        // 0x8   B
  v_mov_b32 v0, 0                   // 0xc   dead
  s_branch D                        // 0x10
C:
  v_mov_b32 v0, 1.0                 // 0x14  C
D:
  s_endpgm                          // 0x18  D
