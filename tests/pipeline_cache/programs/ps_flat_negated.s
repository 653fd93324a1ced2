// Reads parameter 0's x and y of the provoking vertex (flat) and exports their negation.
  v_interp_mov_f32 v2, p0, attr0.x
  v_interp_mov_f32 v3, p0, attr0.y
  v_sub_f32 v2, 0, v2
  v_sub_f32 v3, 0, v3
  v_mov_b32 v4, 0
  v_mov_b32 v5, 1.0
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
