// Stores the four floats in user data s[4:7] over dwords 0-3 of the record behind the V# in
// s[0:3] and exports them to MRT0 with the valid mask.
  v_mov_b32 v0, 0
  v_mov_b32 v1, s4
  v_mov_b32 v2, s5
  v_mov_b32 v3, s6
  v_mov_b32 v4, s7
  buffer_store_dwordx4 v[1:4], v0, s[0:3], 0 offen
  exp mrt0 v1, v2, v3, v4 done vm
  s_endpgm
