// Not a copy shader: the first instruction moves an inline constant.
  s_mov_b32 vcc_hi, 1
  buffer_load_dword v4, v0, s[4:7], 0 offen offset:0 glc slc
  s_endpgm
