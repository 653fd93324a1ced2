// Stores the colour in user data s[8:11] (four floats) to texel (0, 0) of the storage image
// whose T# is in s[0:7], and exports the colour to MRT0 with the valid mask.
  v_mov_b32 v0, 0
  v_mov_b32 v1, 0
  v_mov_b32 v2, s8
  v_mov_b32 v3, s9
  v_mov_b32 v4, s10
  v_mov_b32 v5, s11
  image_store v[2:5], v[0:1], s[0:7] dmask:0xf unorm
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
