// A loop that nothing enters, reading and writing registers, beside the live code.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 3
  s_branch done
dead:
  s_add_u32 s4, s4, s5
  s_cmp_lt_u32 s4, s2
  s_cbranch_scc1 dead
done:
  s_mov_b32 m0, s4
  s_endpgm
