// Per lane: integer coordinates with a level (four words) and a colour (four words) from the
// buffer in s[0:3]; the colour stored to that level of the T# in s[4:11], read back from it and
// stored 2048 bytes on.
  v_lshlrev_b32 v1, 5, v0
  buffer_load_dwordx4 v[2:5], v1, s[0:3], 0 offen
  buffer_load_dwordx4 v[6:9], v1, s[0:3], 0 offen offset:16
  s_waitcnt vmcnt(0)
  image_store_mip v[6:9], v[2:5], s[4:11] dmask:0xf unorm
  image_load_mip v[10:13], v[2:5], s[4:11] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v14, 4, v0
  buffer_store_dwordx4 v[10:13], v14, s[0:3], 0 offen offset:2048
  s_endpgm
