// Operations whose record is missing in one form only (wave64 gfx1010 encodings).
v_cmp_lt_u16 vcc, v1, v2
v_cmp_eq_u16_e64 s[4:5], v1, v2
v_cmp_ge_u16_e64 s[4:5], v1, v2
v_subrev_f16 v1, v2, v3
v_ldexp_f16 v1, v2, v3
