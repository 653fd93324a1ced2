// A program that does not start with the s_mov_b32 vcc_hi marker.
  s_mov_b32 s4, 1
  s_endpgm
