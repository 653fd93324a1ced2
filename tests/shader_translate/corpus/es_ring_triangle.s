// An export shader: a triangle's corner from the vertex index (x = 0.4 i - 0.4, y = 0.8 for
// vertex 1 and -0.6 otherwise, z 0, w 1), written to the ES-to-GS ring at offsets 0-12.
  v_cvt_f32_u32 v1, v0
  v_mov_b32 v7, 0x3ecccccd
  v_mov_b32 v8, 0xbecccccd
  v_mad_f32 v2, v1, v7, v8
  v_cmp_eq_u32 vcc, 1, v0
  v_mov_b32 v3, 0xbf19999a
  v_mov_b32 v4, 0x3f4ccccd
  v_cndmask_b32 v3, v3, v4, vcc
  v_mov_b32 v5, 0
  v_mov_b32 v6, 1.0
  buffer_store_dword v2, off, s[0:3], 0 offset:0 glc slc
  buffer_store_dword v3, off, s[0:3], 0 offset:4 glc slc
  buffer_store_dword v5, off, s[0:3], 0 offset:8 glc slc
  buffer_store_dword v6, off, s[0:3], 0 offset:12 glc slc
  s_endpgm
