// Vector instructions whose translation is not built yet, between scalar ones.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 1
  v_mov_b32 v0, s4
  s_add_u32 s4, s4, 1
  v_add_f32 v1, v0, v0
  s_endpgm
