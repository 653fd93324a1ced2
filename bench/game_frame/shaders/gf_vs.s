// Vertex i of the unit quad (x, y, u, v) from the V# in s[0:3]; the draw's record from the V#
// in s[4:7]: corner (x, y) and size (w, h) in NDC, then the depth. Exports the quad's corner
// point as the position and (u, v) as parameter 0. VARIANT makes each pair's program its own.
  s_buffer_load_dwordx8 s[8:15], s[4:7], 0x0
  buffer_load_format_xyzw v[4:7], v0, s[0:3], 0 idxen
  s_mov_b32 s20, VARIANT
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_mul_f32 v8, s10, v4
  v_add_f32 v8, s8, v8
  v_mul_f32 v9, s11, v5
  v_add_f32 v9, s9, v9
  v_mov_b32 v10, s12
  v_mov_b32 v11, 1.0
  v_mov_b32 v12, 0
  exp pos0 v8, v9, v10, v11 done
  exp param0 v6, v7, v12, v11
  s_endpgm
