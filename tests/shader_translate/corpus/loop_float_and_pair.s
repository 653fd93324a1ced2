// A scalar-counted loop of five iterations carrying, per lane, a float through v2 and its copy
// in v5 (acc = acc * 0.5 + lane, v6 the copy of the iteration before) and a 64-bit value through
// the pair v[3:4] (shifted left by 3). v2-v5 are stored through the V# in s[4:7] at 32 bytes a
// lane, v6 after them.
  v_cvt_f32_u32 v1, v0
  v_add_f32 v2, 1.0, v1
  v_mov_b32 v5, v2
  v_add_i32 v10, vcc, 1, v0
  v_mul_u32_u24 v10, 0x12345, v10
  v_mov_b32 v11, v0
  v_lshl_b64 v[3:4], v[10:11], 4
  s_mov_b32 s8, 0
loop:
  v_mad_f32 v2, v2, 0.5, v1
  v_mov_b32 v6, v5
  v_mov_b32 v5, v2
  v_lshl_b64 v[3:4], v[3:4], 3
  s_add_u32 s8, s8, 1
  s_cmp_lt_u32 s8, 5
  s_cbranch_scc1 loop
  v_lshlrev_b32 v20, 5, v0
  buffer_store_dwordx4 v[2:5], v20, s[4:7], 0 offen
  buffer_store_dword v6, v20, s[4:7], 0 offen offset:16
  s_endpgm
