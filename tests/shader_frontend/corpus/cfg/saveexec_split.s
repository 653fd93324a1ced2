// The save-EXEC scope splits into the block up to the SAVEEXEC (entered always), the two
// vector instructions (entered when EXEC is not zero) and the rest (the join point).
  v_cmp_gt_f32 vcc, v0, v1          // 0x0   P
  s_and_saveexec_b64 s[0:1], vcc    // 0x4
  v_add_f32 v2, v0, v1              // 0x8   S
  v_mul_f32 v2, v2, v2              // 0xc
  s_mov_b64 exec, s[0:1]            // 0x10  E
  v_add_f32 v3, v2, v1              // 0x14
  s_endpgm                          // 0x18
