// Element v0 of the formatted buffer whose V# is in s[0:3], stored raw as four dwords per lane
// through the V# in s[4:7].
  v_lshlrev_b32 v1, 4, v0
  buffer_load_format_xyzw v[2:5], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  buffer_store_dwordx4 v[2:5], v1, s[4:7], 0 offen
  s_endpgm
