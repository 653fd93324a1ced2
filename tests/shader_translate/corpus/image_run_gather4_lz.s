// Per lane: four address words from the buffer in s[0:3], one image operation on the T# in s[4:11]
// (S# s[12:15]): green of the four texels.
  v_lshlrev_b32 v1, 4, v0
  buffer_load_dwordx4 v[2:5], v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  image_gather4_lz v[6:9], v[2:5], s[4:11], s[12:15] dmask:0x2
  s_waitcnt vmcnt(0)
  buffer_store_dwordx4 v[6:9], v1, s[0:3], 0 offen offset:1024
  s_endpgm
