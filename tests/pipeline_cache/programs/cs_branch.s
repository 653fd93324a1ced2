// A second scalar compute shader, with a branch, under another program hash.
  s_mov_b32 vcc_hi, 0x84
  s_cmp_eq_u32 s1, 0
  s_cbranch_scc1 done
  s_add_u32 s4, s1, s3
done:
  s_endpgm
