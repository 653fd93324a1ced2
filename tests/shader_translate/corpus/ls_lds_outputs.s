// A vertex stage on LS hardware: its outputs go to LDS for the hull stage at constant
// addresses, the position's four components at bytes 0-12 and one parameter at 16.
  v_cvt_f32_u32 v1, v0
  v_mov_b32 v2, 1.0
  v_mov_b32 v3, 0
  ds_write_b32 v3, v1
  ds_write_b32 v3, v1 offset:4
  ds_write_b32 v3, v3 offset:8
  ds_write_b32 v3, v2 offset:12
  ds_write_b32 v3, v1 offset:16
  s_endpgm
