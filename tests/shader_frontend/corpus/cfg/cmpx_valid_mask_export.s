// After a V_CMPX the vector instruction is scoped, but the export with the valid mask stays
// outside the scope: it discards the lanes outside EXEC, so every lane must reach it.
  v_cmpx_gt_f32 vcc, 0, v2          // 0x0   P
  v_mov_b32 v4, 0                   // 0x4   S
  exp mrt0 v2, v3, v4, v4 done vm   // 0x8   (every lane)
  s_endpgm                          // 0x10
