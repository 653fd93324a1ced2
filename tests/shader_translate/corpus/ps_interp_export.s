// A pixel shader: parameter 0 interpolated (x, y), parameter 1 read flat, and exports to MRT0
// (valid mask), to an integer target at MRT5, compressed halves to MRT1 and the depth.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_mov_f32 v4, p0, attr1.x
  v_cvt_pkrtz_f16_f32 v5, v2, v3
  exp mrt0 v2, v3, v4, v4 vm
  exp mrt5 v4, off, off, off
  exp mrt1 v5, v5, v5, v5 compr
  exp mrtz v2, off, off, off done
  s_endpgm
