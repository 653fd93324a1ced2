// A scope holding only scalar and lane-reading instructions needs no split.
  v_cmp_gt_f32 vcc, v0, v1          // 0x0
  s_and_saveexec_b64 s[0:1], vcc    // 0x4
  s_mov_b32 s2, 0                   // 0x8
  v_readfirstlane_b32 s3, v0        // 0xc
  s_mov_b64 exec, s[0:1]            // 0x10
  s_endpgm                          // 0x14
