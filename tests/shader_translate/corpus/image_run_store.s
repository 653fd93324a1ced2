// Per lane: integer coordinates (four words) and a colour (four words) from the buffer in
// s[0:3], the colour stored to the T# in s[4:11].
  v_lshlrev_b32 v1, 5, v0
  buffer_load_dwordx4 v[2:5], v1, s[0:3], 0 offen
  buffer_load_dwordx4 v[6:9], v1, s[0:3], 0 offen offset:16
  s_waitcnt vmcnt(0)
  image_store v[6:9], v[2:5], s[4:11] dmask:0xf unorm
  s_endpgm
