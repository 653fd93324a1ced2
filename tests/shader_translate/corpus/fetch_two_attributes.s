// A vertex fetch shader: two V#s from the table whose address is in s[2:3], a four-component
// attribute into v[4:7] and a two-component one 8 bytes into each vertex into v[8:9], indexed
// by the vertex index; the base vertex is added from s6; returns through s[0:1].
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  v_add_i32 v0, vcc, s6, v0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  buffer_load_format_xy v[8:9], v0, s[12:15], 0 idxen offset:8
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
