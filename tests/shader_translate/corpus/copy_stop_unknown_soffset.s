// A ring load whose offset register was moved from a register holding no known value.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s3, s20
  buffer_load_dword v4, v0, s[4:7], s3 offen offset:0 glc slc
  s_endpgm
