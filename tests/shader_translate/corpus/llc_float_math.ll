; Float arithmetic and conversions as llc-14 compiles them for this GPU generation. Division
; is reciprocal-based (arcp, llvm.amdgcn.rcp): precise division needs V_DIV_SCALE_F32,
; V_DIV_FMAS_F32 and V_DIV_FIXUP_F32, which the translator refuses. The four results are
; returned in v0-v3; the build appends the s_endpgm that a returning shader part lacks.
declare float @llvm.amdgcn.rcp.f32(float)
declare float @llvm.sqrt.f32(float)
declare float @llvm.floor.f32(float)
declare float @llvm.fma.f32(float, float, float)
declare float @llvm.minnum.f32(float, float)
declare float @llvm.maxnum.f32(float, float)
declare float @llvm.amdgcn.fract.f32(float)
declare float @llvm.amdgcn.sin.f32(float)
declare float @llvm.exp2.f32(float)

define amdgpu_cs <4 x float> @main(<3 x i32> %tid) {
  %x = extractelement <3 x i32> %tid, i32 0
  %f = sitofp i32 %x to float
  %h = fmul float %f, 0.25
  %r = call float @llvm.amdgcn.rcp.f32(float %h)
  %d = fdiv arcp float %f, 3.0
  %s = call float @llvm.sqrt.f32(float %f)
  %fl = call float @llvm.floor.f32(float %d)
  %m = call float @llvm.fma.f32(float %fl, float %s, float %r)
  %mn = call float @llvm.minnum.f32(float %m, float 100.0)
  %i = fptosi float %mn to i32
  %i2 = mul i32 %i, 1
  %g = uitofp i32 %x to float
  %fr = call float @llvm.amdgcn.fract.f32(float %d)
  %e = call float @llvm.exp2.f32(float %h)
  %v0 = insertelement <4 x float> undef, float %mn, i32 0
  %ii = bitcast i32 %i2 to float
  %v1 = insertelement <4 x float> %v0, float %ii, i32 1
  %v2 = insertelement <4 x float> %v1, float %fr, i32 2
  %v3 = insertelement <4 x float> %v2, float %e, i32 3
  ret <4 x float> %v3
}
