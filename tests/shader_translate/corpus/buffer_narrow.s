// Byte and short loads and stores: the byte at the lane id, zero- and sign-extended, to two
// dwords per lane; the short at twice the lane id, sign-extended, to a dword; and the low
// half of lane id + 0x8000 stored as a short at twice the lane id.
  buffer_load_ubyte v1, v0, s[0:3], 0 offen
  buffer_load_sbyte v2, v0, s[0:3], 0 offen
  v_lshlrev_b32 v3, 1, v0
  buffer_load_sshort v4, v3, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v5, 3, v0
  buffer_store_dword v1, v5, s[4:7], 0 offen
  buffer_store_dword v2, v5, s[4:7], 0 offen offset:4
  v_lshlrev_b32 v6, 2, v0
  buffer_store_dword v4, v6, s[8:11], 0 offen
  v_add_i32 v7, vcc, 0x8000, v0
  buffer_store_short v7, v3, s[12:15], 0 offen
  s_endpgm
