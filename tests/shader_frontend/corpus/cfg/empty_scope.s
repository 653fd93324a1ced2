// S_ANDN2_B64 exec right after the SAVEEXEC closes an empty scope and opens none; later, on
// its own, it closes the scope it finds open and opens the next one.
  v_cmp_gt_f32 vcc, v0, v1          // 0x0   P
  s_and_saveexec_b64 s[0:1], vcc    // 0x4
  s_andn2_b64 exec, exec, s[2:3]    // 0x8
  v_add_f32 v2, v0, v1              // 0xc   not in a scope
  s_and_saveexec_b64 s[4:5], vcc    // 0x10
  v_mul_f32 v2, v2, v2              // 0x14  S1
  s_andn2_b64 exec, exec, s[4:5]    // 0x18  E1: closes S1, opens the next
  v_sub_f32 v2, v2, v1              // 0x1c  S2
  s_mov_b64 exec, s[0:1]            // 0x20  E2
  s_endpgm                          // 0x24
