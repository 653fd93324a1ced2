// Straight-line scalar code: constant loads, arithmetic, compares, a 64-bit pair.
  s_mov_b32 vcc_hi, 0x1234
  s_load_dwordx4 s[4:7], s[0:1], 0x0
  s_buffer_load_dword s8, s[4:7], 0x2
  s_waitcnt lgkmcnt(0)
  s_add_u32 s9, s8, s2
  s_addc_u32 s10, s3, 0
  s_cmp_lt_u32 s9, 64
  s_cselect_b32 s11, s9, 64
  s_lshl_b64 s[12:13], s[4:5], 2
  s_bfe_u32 s14, s11, 0x80004
  s_endpgm
