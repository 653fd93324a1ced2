// Forty-one distinct buffers: one more than a shader's buffer list holds. Each store's V# has
// its own literal base dword.
  s_mov_b32 s17, 0x40000
  s_mov_b32 s18, 64
  s_mov_b32 s19, 0x27000
  s_mov_b32 s16, 0x1000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x2000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x3000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x4000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x5000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x6000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x7000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x8000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x9000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0xa000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0xb000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0xc000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0xd000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0xe000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0xf000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x10000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x11000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x12000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x13000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x14000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x15000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x16000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x17000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x18000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x19000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x1a000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x1b000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x1c000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x1d000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x1e000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x1f000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x20000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x21000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x22000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x23000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x24000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x25000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x26000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x27000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x28000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_mov_b32 s16, 0x29000
  buffer_store_dword v0, v0, s[16:19], 0 idxen
  s_endpgm
