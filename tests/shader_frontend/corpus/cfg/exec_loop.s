// A divergent loop: V_CMPX narrows EXEC inside the body and S_CBRANCH_EXECNZ repeats while
// any lane is left; the scope up to the branch is split out of the body.
  s_mov_b64 s[0:1], exec            // 0x0   entry
Body:
  v_add_f32 v0, v0, v1              // 0x4   body
  v_cmpx_gt_f32 vcc, v0, v2         // 0x8
  v_mul_f32 v3, v0, v0              // 0xc   scope
  s_cbranch_execnz Body             // 0x10  after the scope
  s_mov_b64 exec, s[0:1]            // 0x14
  s_endpgm                          // 0x18
