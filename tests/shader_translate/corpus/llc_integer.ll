; Integer arithmetic, bit fields, carries and compares as llc-14 compiles them for this GPU
; generation, over the inputs v0 (x) and v1 (y). The eight results are returned in v0-v7; the
; build appends the s_endpgm that a returning shader part lacks.
declare { i32, i1 } @llvm.uadd.with.overflow.i32(i32, i32)
declare i32 @llvm.amdgcn.ubfe.i32(i32, i32, i32)
declare i32 @llvm.amdgcn.sbfe.i32(i32, i32, i32)
declare i32 @llvm.ctlz.i32(i32, i1)
declare i32 @llvm.ctpop.i32(i32)
declare i32 @llvm.amdgcn.mbcnt.lo(i32, i32)
declare i32 @llvm.amdgcn.alignbit(i32, i32, i32)
declare i32 @llvm.umin.i32(i32, i32)
declare i32 @llvm.smax.i32(i32, i32)

define amdgpu_cs <8 x float> @main(<2 x i32> %in) {
  %x = extractelement <2 x i32> %in, i32 0
  %y = extractelement <2 x i32> %in, i32 1
  %o = call { i32, i1 } @llvm.uadd.with.overflow.i32(i32 %x, i32 %y)
  %sum = extractvalue { i32, i1 } %o, 0
  %carry = extractvalue { i32, i1 } %o, 1
  %c = zext i1 %carry to i32
  %wx = zext i32 %x to i64
  %wy = zext i32 %y to i64
  %w = mul i64 %wx, %wy
  %whi64 = lshr i64 %w, 32
  %whi = trunc i64 %whi64 to i32
  %wlo = trunc i64 %w to i32
  %hi = add i32 %whi, %c
  %ub = call i32 @llvm.amdgcn.ubfe.i32(i32 %x, i32 %y, i32 7)
  %sb = call i32 @llvm.amdgcn.sbfe.i32(i32 %y, i32 3, i32 9)
  %bits = xor i32 %ub, %sb
  %lz = call i32 @llvm.ctlz.i32(i32 %x, i1 false)
  %pc = call i32 @llvm.ctpop.i32(i32 %y)
  %lzpc = add i32 %lz, %pc
  %mb = call i32 @llvm.amdgcn.mbcnt.lo(i32 -1, i32 %lzpc)
  %al = call i32 @llvm.amdgcn.alignbit(i32 %x, i32 %y, i32 %y)
  %lt = icmp slt i32 %x, %y
  %mn = call i32 @llvm.umin.i32(i32 %x, i32 %y)
  %mx = call i32 @llvm.smax.i32(i32 %x, i32 %y)
  %sel = select i1 %lt, i32 %mn, i32 %mx
  %sh = shl i32 %x, 5
  %r1 = or i32 %sh, %y
  %v0 = insertelement <8 x i32> undef, i32 %sum, i32 0
  %v1 = insertelement <8 x i32> %v0, i32 %hi, i32 1
  %v2 = insertelement <8 x i32> %v1, i32 %wlo, i32 2
  %v3 = insertelement <8 x i32> %v2, i32 %bits, i32 3
  %v4 = insertelement <8 x i32> %v3, i32 %mb, i32 4
  %v5 = insertelement <8 x i32> %v4, i32 %al, i32 5
  %v6 = insertelement <8 x i32> %v5, i32 %sel, i32 6
  %v7 = insertelement <8 x i32> %v6, i32 %r1, i32 7
  %f0 = bitcast <8 x i32> %v7 to <8 x float>
  ret <8 x float> %f0
}
