// Calls the fetch shader at s[2:3], exports the position (z 0, w 1) and the texture coordinate
// as parameter 0.
  s_swappc_b64 s[0:1], s[2:3]
  v_mov_b32 v8, 0
  v_mov_b32 v9, 1.0
  exp pos0 v4, v5, v8, v9 done
  exp param0 v6, v7, v8, v9
  s_endpgm
