// Thread i copies vertex i (x, y, u, v floats) from the V# in s[0:3] to the V# in s[4:7] and
// adds the frame's offset s8 to x: the triangle moves one pixel to the right per frame.
  buffer_load_dwordx4 v[1:4], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_f32 v1, s8, v1
  buffer_store_dwordx4 v[1:4], v0, s[4:7], 0 idxen
  s_endpgm
