// A copy shader: the position's four dwords from the GS-to-VS ring at offsets 0, 256, 512, 768
// (s2 holds 0), exported to POS0.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s2, 0
  buffer_load_dword v4, v0, s[4:7], s2 offen offset:0 glc slc
  buffer_load_dword v5, v0, s[4:7], s2 offen offset:256 glc slc
  buffer_load_dword v6, v0, s[4:7], s2 offen offset:512 glc slc
  buffer_load_dword v7, v0, s[4:7], s2 offen offset:768 glc slc
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
