// Calls the fetch shader at s[2:3] and exports its position (z 0, w 1) as the position and as
// parameter 0.
  s_swappc_b64 s[0:1], s[2:3]
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  exp pos0 v4, v5, v6, v7 done
  exp param0 v4, v5, v6, v7
  s_endpgm
