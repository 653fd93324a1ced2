; Built-in pixel shader 1: 0 in the first two 32-bit channels of colour target 0. The runtime's
; copy names v2 in the export's two unused source fields too.
s_mov_b32 vcc_hi, 3
v_mov_b32 v2, 0
exp mrt0 v2, v2, off, off done vm
s_endpgm
