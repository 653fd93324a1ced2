// About 5,000 instructions shaped like compiled code: 96 loops, each of five blocks with a
// save-EXEC scope and a forward conditional branch, closed by a backward branch.
  .rept 7
  s_nop 0
  .endr
  .rept 96
0:
  .rept 5
  v_cmp_gt_f32 vcc, v0, v1
  s_and_saveexec_b64 s[0:1], vcc
  v_add_f32 v2, v0, v1
  v_mul_f32 v2, v2, v2
  s_mov_b64 exec, s[0:1]
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 1f
  v_add_f32 v3, v2, v1
  v_mul_f32 v3, v3, v3
1:
  v_mov_b32 v4, v3
  .endr
  s_cmp_lt_u32 s2, 4
  s_cbranch_scc1 0b
  .endr
  s_endpgm
