// A block that ends with V_CMPX because a label follows falls through unconditionally; the
// scope that reaches its end is split without an epilogue.
  s_cmp_eq_u32 s0, 0                // 0x0   A
  s_cbranch_scc1 J                  // 0x4
  s_and_saveexec_b64 s[0:1], vcc    // 0x8   B
  v_add_f32 v0, v0, v1              // 0xc   S
  v_cmpx_gt_f32 vcc, v0, v2         // 0x10
J:
  s_mov_b64 exec, s[0:1]            // 0x14  J
  s_endpgm                          // 0x18
