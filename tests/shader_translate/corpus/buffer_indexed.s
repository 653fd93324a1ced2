// Indexed records: the second dword of each 8-byte input record (offset 4), complemented,
// to a 4-byte output record; the lane id is the index. A third V# is built in scalar
// registers from literals and gets the lane id at index + 8 with an soffset of 4 bytes.
  buffer_load_dword v1, v0, s[0:3], 0 idxen offset:4
  s_waitcnt vmcnt(0)
  v_not_b32 v1, v1
  buffer_store_dword v1, v0, s[4:7], 0 idxen
  s_mov_b32 s8, 0
  s_mov_b32 s9, 0x80000
  s_mov_b32 s10, 128
  s_mov_b32 s11, 0x27000
  s_movk_i32 s12, 0x40
  buffer_store_dword v0, v0, s[8:11], s12 idxen
  s_endpgm
