// A copy shader with a single mapped ring offset: no spacing.
  s_mov_b32 vcc_hi, 0x1234
  buffer_load_dword v4, v0, s[4:7], 0 offen offset:0 glc slc
  s_waitcnt vmcnt(0)
  exp pos0 v4, v4, v4, v4 done
  s_endpgm
