// A ring load into v64: no room in the table of ring offsets.
  s_mov_b32 vcc_hi, 0x1234
  buffer_load_dword v64, v0, s[4:7], 0 offen offset:0 glc slc
  s_endpgm
