// Opcodes the recompiler does not support: decoding each one stops, naming the opcode.
s_cbranch_g_fork s[4:5], s[8:9]
s_cbranch_i_fork s[2:3], 4
s_cbranch_join s1
s_setvskip s1, s2
s_setkill 1
v_clrexcp
v_clrexcp_e64
v_log_legacy_f32 v4, v8
v_exp_legacy_f32_e64 v4, v8
v_nop_e64
v_cvt_f32_ubyte2_e64 v1, v2
v_trunc_f64_e64 v[1:2], v[3:4]
v_floor_f64_e64 v[1:2], v[3:4]
ds_nop
ds_gws_init v1 offset:4 gds
ds_gws_barrier v1 gds
ds_gws_sema_p offset:2 gds
image_sample_cd_cl v[1:4], v[2:9], s[4:11], s[12:15] dmask:0xf
image_sample_c_cd_cl_o v1, v[2:9], s[4:11], s[12:15] dmask:0x1
