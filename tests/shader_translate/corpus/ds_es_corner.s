// A domain shader on ES hardware, feeding a geometry stage: control point 1's position (LDS
// bytes 32-47 past the output base, tessellation-constant dword 3, with 32-byte control points)
// moved right by u, written to the ES-to-GS ring at offsets 0-12. User data s[0:3]: the
// tessellation constants' V#.
  s_buffer_load_dword s4, s[0:3], 0x3
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, s4
  ds_read2_b32 v[10:11], v2 offset0:8 offset1:9
  ds_read_b64 v[12:13], v2 offset:40
  s_waitcnt lgkmcnt(0)
  v_add_f32 v10, v0, v10
  buffer_store_dword v10, off, s[4:7], 0 offset:0 glc slc
  buffer_store_dword v11, off, s[4:7], 0 offset:4 glc slc
  buffer_store_dword v12, off, s[4:7], 0 offset:8 glc slc
  buffer_store_dword v13, off, s[4:7], 0 offset:12 glc slc
  s_endpgm
