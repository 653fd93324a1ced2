; Built-in vertex shader 0: from the vertex index in v0, vertex 0 at (-1, -1), 1 at (1, -1),
; 2 at (-1, 1) and 3 at (1, 1), z 0, w 1, parameter 0 = (1, 1, 1, 1): a rectangle over the
; whole viewport. The runtime's copy holds the first instruction in its literal form, whose
; literal the binary-information lookup reads.
s_mov_b32 vcc_hi, 7
v_and_b32 v1, 1, v0
v_lshlrev_b32 v1, 1, v1
v_and_b32 v0, -2, v0
v_add_i32 v1, vcc, -1, v1
v_add_i32 v0, vcc, -1, v0
v_cvt_f32_i32 v1, v1
v_cvt_f32_i32 v0, v0
v_mov_b32 v2, 0
v_mov_b32 v3, 1.0
exp pos0 v1, v0, v2, v3 done
exp param0 v3, v3, v3, v3
s_endpgm
