// Loads a three-float position from the V# in user data s[0:3], indexed by the vertex index, and
// exports it (w 1) as the position and as parameter 0.
  buffer_load_format_xyz v[4:6], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_mov_b32 v7, 1.0
  exp pos0 v4, v5, v6, v7 done
  exp param0 v4, v5, v6, v7
  s_endpgm
