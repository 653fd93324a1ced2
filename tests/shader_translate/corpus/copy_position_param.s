// The copy shader of the geometry draw: eight dwords at 256-byte spacing, the position to POS0
// and a colour to PARAM0.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s2, 0
  buffer_load_dword v4, v0, s[4:7], s2 offen offset:0 glc slc
  buffer_load_dword v5, v0, s[4:7], s2 offen offset:256 glc slc
  buffer_load_dword v6, v0, s[4:7], s2 offen offset:512 glc slc
  buffer_load_dword v7, v0, s[4:7], s2 offen offset:768 glc slc
  buffer_load_dword v8, v0, s[4:7], s2 offen offset:1024 glc slc
  buffer_load_dword v9, v0, s[4:7], s2 offen offset:1280 glc slc
  buffer_load_dword v10, v0, s[4:7], s2 offen offset:1536 glc slc
  buffer_load_dword v11, v0, s[4:7], s2 offen offset:1792 glc slc
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
