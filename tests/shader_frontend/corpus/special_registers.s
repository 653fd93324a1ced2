// Special scalar registers in the fields of the memory encodings: printed by their ISA names.
s_load_dwordx2 vcc, s[2:3], 0x0
s_load_dwordx2 s[4:5], vcc, 0x4
s_load_dword ttmp2, ttmp[4:5], 0x8
s_load_dwordx4 ttmp[8:11], s[2:3], s4
s_load_dwordx2 s[2:3], tma, 0x0
s_load_dwordx2 flat_scratch, s[2:3], 0x0
s_buffer_load_dword s1, ttmp[4:7], 0x3
s_buffer_load_dwordx2 vcc, s[8:11], 0x3
s_memtime vcc
s_memtime ttmp[2:3]
s_load_dword vcc_hi, s[2:3], 0x0
buffer_load_dword v1, off, ttmp[4:7], 0
buffer_store_dword v1, v2, ttmp[8:11], s4 offen
buffer_load_dword v1, off, s[4:7], ttmp2
tbuffer_load_format_x v1, off, ttmp[4:7], 0 format:[BUF_DATA_FORMAT_32]
tbuffer_store_format_x v1, off, ttmp[8:11], m0 format:[BUF_DATA_FORMAT_32]
image_load v1, v2, ttmp[4:11] dmask:0x1
image_sample v[1:4], v2, s[4:11], ttmp[8:11] dmask:0xf
image_sample v1, v2, ttmp[4:11], ttmp[8:11] dmask:0x1
