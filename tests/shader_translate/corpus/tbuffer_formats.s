// Typed forms: element v0 read as 10_10_10_2 unorm through s[0:3] and stored raw through s[4:7];
// its x and y stored as 16_16 float through s[8:11].
  v_lshlrev_b32 v1, 4, v0
  tbuffer_load_format_xyzw v[2:5], v0, s[0:3], 0 format:[BUF_DATA_FORMAT_10_10_10_2,BUF_NUM_FORMAT_UNORM] idxen
  s_waitcnt vmcnt(0)
  buffer_store_dwordx4 v[2:5], v1, s[4:7], 0 offen
  tbuffer_store_format_xy v[2:3], v0, s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_FLOAT] idxen
  s_endpgm
