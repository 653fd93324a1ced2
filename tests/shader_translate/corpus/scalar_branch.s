// A scalar if/else on SCC; the program counter is read in the else arm.
  s_mov_b32 vcc_hi, 0x1234
  s_cmp_eq_u32 s2, 0
  s_cbranch_scc1 zero
  s_mul_i32 s4, s2, 3
  s_branch done
zero:
  s_getpc_b64 s[4:5]
done:
  s_barrier
  s_endpgm
