// Thread i loads texel (i % 8, i / 8) of the T# in s[0:7] and stores its red channel to element i
// of the V# in s[8:11].
  v_and_b32 v1, 7, v0
  v_lshrrev_b32 v2, 3, v0
  image_load v[3:6], v[1:2], s[0:7] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  buffer_store_dword v3, v0, s[8:11], 0 idxen
  s_endpgm
