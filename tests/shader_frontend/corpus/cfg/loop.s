// A counted loop with a nested backward branch: the headers count their back edges.
  s_mov_b32 s0, 0                   // 0x0   entry
Outer:
  s_mov_b32 s1, 0                   // 0x4   outer header
Inner:
  v_add_f32 v0, v0, v1              // 0x8   inner body
  s_add_u32 s1, s1, 1               // 0xc
  s_cmp_lt_u32 s1, 4                // 0x10
  s_cbranch_scc1 Inner              // 0x14
  s_add_u32 s0, s0, 1               // 0x18  outer latch
  s_cmp_lt_u32 s0, 8                // 0x1c
  s_cbranch_scc1 Outer              // 0x20
  s_endpgm                          // 0x24
