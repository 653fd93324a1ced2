// Vector instructions the translator refuses (precise division steps), between scalar ones.
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s4, 1
  v_div_scale_f32 v0, vcc, s4, s4, s4
  s_add_u32 s4, s4, 1
  v_div_fmas_f32 v1, v0, v0, v0
  s_endpgm
