// A copy shader with parameters: the ring offsets come from tracked scalars (s_movk, s_addk,
// s_lshl, s_bfm, moves from inline constants and registers). PARAM2 is the highest target; v9
// is exported but never loaded; v4 is exported twice (the later export keeps the offset); v70
// lies past the table of ring offsets.
  s_mov_b32 vcc_hi, 0x1234
  s_movk_i32 s3, 0x400
  s_addk_i32 s3, 0x100
  s_lshl_b32 s8, 4, 6
  s_bfm_b32 s9, 2, 10
  s_mov_b32 s10, s9
  s_mov_b32 s11, 64
  buffer_load_dword v4, v0, s[4:7], 0 offen offset:0 glc slc
  buffer_load_dword v5, v0, s[4:7], s8 offen offset:0 glc slc
  buffer_load_dword v6, v0, s[4:7], s3 offen offset:0 glc slc
  buffer_load_dword v7, v0, s[4:7], s10 offen offset:4 glc slc
  buffer_load_dword v8, v0, s[4:7], s11 offen offset:2048 glc slc
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v4 done
  exp param0 v5, v9, v6, v70
  exp param2 v7, v8, v8, v8
  exp param1 v4, off, off, off
  s_endpgm
