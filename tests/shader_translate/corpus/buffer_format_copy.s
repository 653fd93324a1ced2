// Element v0 of the formatted buffer in s[0:3] stored as element v0 of the formatted buffer in
// s[4:7], through the formats of the two V#s.
  buffer_load_format_xyzw v[2:5], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  buffer_store_format_xyzw v[2:5], v0, s[4:7], 0 idxen
  s_endpgm
