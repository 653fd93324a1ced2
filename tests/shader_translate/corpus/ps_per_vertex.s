// A pixel shader that reads parameter 0 per vertex: the P1/P2 pair (done in the shader when the
// device interpolates per vertex), and the P10, P20 and P0 moves.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_mov_f32 v3, p10, attr0.y
  v_interp_mov_f32 v4, p20, attr0.y
  v_interp_mov_f32 v5, p0, attr0.z
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
