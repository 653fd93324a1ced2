// Fills element i of the formatted V# in s[4:7] with the first dword of the V# in s[0:3]: one
// unformatted buffer read, one formatted buffer written, as an image clear by compute looks.
  v_mov_b32 v1, 0
  buffer_load_dword v2, v1, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  s_lshl_b32 s9, s8, 6
  v_add_i32 v3, vcc, s9, v0
  buffer_store_format_x v2, v3, s[4:7], 0 idxen
  s_endpgm
