// A vertex shader that calls its fetch shader (address in s[4:5]) and exports the first
// attribute as the position, an extra position vector (clip and cull distances by the
// position-output map) and the second attribute as parameter 0.
  s_swappc_b64 s[0:1], s[4:5]
  v_mov_b32 v10, 1.0
  exp pos0 v4, v5, v6, v10
  exp pos1 v8, v9, v8, v9 done
  exp param0 v8, v9, v6, v10
  s_endpgm
