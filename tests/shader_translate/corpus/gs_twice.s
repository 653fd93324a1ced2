// A geometry shader that emits its input triangle twice: moved left by 0.5 in red, then moved
// right by 0.5 in green. Inputs: x and y of each vertex from the ES-to-GS ring (the vertex
// offsets in v0, v1, v3, times 4; soffset 0 and 256 pick x and y). Outputs: eight dwords per
// vertex to the GS-to-VS ring at offsets 16 apart (position, then the colour).
  s_movk_i32 s8, 0x100
  v_lshlrev_b32 v10, 2, v0
  v_lshlrev_b32 v11, 2, v1
  v_lshlrev_b32 v12, 2, v3
  buffer_load_dword v20, v10, s[4:7], 0 offen glc slc
  buffer_load_dword v21, v10, s[4:7], s8 offen glc slc
  buffer_load_dword v22, v11, s[4:7], 0 offen glc slc
  buffer_load_dword v23, v11, s[4:7], s8 offen glc slc
  buffer_load_dword v24, v12, s[4:7], 0 offen glc slc
  buffer_load_dword v25, v12, s[4:7], s8 offen glc slc
  s_waitcnt vmcnt(0)
  v_mov_b32 v30, 0
  v_mov_b32 v31, 1.0
  v_mov_b32 v40, -0.5
  v_mov_b32 v41, 1.0
  v_mov_b32 v42, 0
  // First copy.
  v_add_f32 v32, v40, v20
  buffer_store_dword v32, off, s[4:7], 0 offset:0 glc slc
  buffer_store_dword v21, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v30, off, s[4:7], 0 offset:32 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:48 glc slc
  buffer_store_dword v41, off, s[4:7], 0 offset:64 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:80 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:96 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:112 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  v_add_f32 v32, v40, v22
  buffer_store_dword v32, off, s[4:7], 0 offset:0 glc slc
  buffer_store_dword v23, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v30, off, s[4:7], 0 offset:32 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:48 glc slc
  buffer_store_dword v41, off, s[4:7], 0 offset:64 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:80 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:96 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:112 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  v_add_f32 v32, v40, v24
  buffer_store_dword v32, off, s[4:7], 0 offset:0 glc slc
  buffer_store_dword v25, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v30, off, s[4:7], 0 offset:32 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:48 glc slc
  buffer_store_dword v41, off, s[4:7], 0 offset:64 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:80 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:96 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:112 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  // Second copy.
  v_mov_b32 v40, 0.5
  v_add_f32 v32, v40, v20
  buffer_store_dword v32, off, s[4:7], 0 offset:0 glc slc
  buffer_store_dword v21, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v30, off, s[4:7], 0 offset:32 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:48 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:64 glc slc
  buffer_store_dword v41, off, s[4:7], 0 offset:80 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:96 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:112 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  v_add_f32 v32, v40, v22
  buffer_store_dword v32, off, s[4:7], 0 offset:0 glc slc
  buffer_store_dword v23, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v30, off, s[4:7], 0 offset:32 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:48 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:64 glc slc
  buffer_store_dword v41, off, s[4:7], 0 offset:80 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:96 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:112 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  v_add_f32 v32, v40, v24
  buffer_store_dword v32, off, s[4:7], 0 offset:0 glc slc
  buffer_store_dword v25, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v30, off, s[4:7], 0 offset:32 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:48 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:64 glc slc
  buffer_store_dword v41, off, s[4:7], 0 offset:80 glc slc
  buffer_store_dword v42, off, s[4:7], 0 offset:96 glc slc
  buffer_store_dword v31, off, s[4:7], 0 offset:112 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
  s_endpgm
