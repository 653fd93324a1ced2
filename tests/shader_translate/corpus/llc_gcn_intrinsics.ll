; GCN-specific float operations through their llc-14 intrinsics: cube coordinates, legacy
; multiply, median, frexp, ldexp, half packing and double arithmetic. Results are returned in
; v0-v7; the build appends the s_endpgm that a returning shader part lacks.
declare float @llvm.amdgcn.cubeid(float, float, float)
declare float @llvm.amdgcn.cubesc(float, float, float)
declare float @llvm.amdgcn.cubema(float, float, float)
declare float @llvm.amdgcn.fmul.legacy(float, float)
declare float @llvm.amdgcn.fmed3.f32(float, float, float)
declare float @llvm.amdgcn.frexp.mant.f32(float)
declare i32 @llvm.amdgcn.frexp.exp.i32.f32(float)
declare float @llvm.amdgcn.ldexp.f32(float, i32)
declare <2 x half> @llvm.amdgcn.cvt.pkrtz(float, float)
declare float @llvm.amdgcn.rsq.f32(float)
declare float @llvm.amdgcn.cos.f32(float)
declare float @llvm.amdgcn.rcp.f32(float)
declare double @llvm.floor.f64(double)

define amdgpu_cs <8 x float> @main(<3 x i32> %tid) {
  %x = extractelement <3 x i32> %tid, i32 0
  %y = extractelement <3 x i32> %tid, i32 1
  %fx = sitofp i32 %x to float
  %fy = uitofp i32 %y to float
  %fz = fsub float %fx, %fy
  %id = call float @llvm.amdgcn.cubeid(float %fx, float %fy, float %fz)
  %sc = call float @llvm.amdgcn.cubesc(float %fx, float %fy, float %fz)
  %ma = call float @llvm.amdgcn.cubema(float %fx, float %fy, float %fz)
  %rma = call float @llvm.amdgcn.rcp.f32(float %ma)
  %q = fmul float %sc, %rma
  %lm = call float @llvm.amdgcn.fmul.legacy(float %q, float %id)
  %md = call float @llvm.amdgcn.fmed3.f32(float %lm, float %fy, float 4.0)
  %mant = call float @llvm.amdgcn.frexp.mant.f32(float %md)
  %exp = call i32 @llvm.amdgcn.frexp.exp.i32.f32(float %md)
  %ld = call float @llvm.amdgcn.ldexp.f32(float %mant, i32 %exp)
  %pk = call <2 x half> @llvm.amdgcn.cvt.pkrtz(float %ld, float %fz)
  %pkf = bitcast <2 x half> %pk to float
  %rs = call float @llvm.amdgcn.rsq.f32(float %fy)
  %co = call float @llvm.amdgcn.cos.f32(float %rs)
  %dx = fpext float %fx to double
  %dy = fpext float %co to double
  %dm = fmul double %dx, %dy
  %da = fadd double %dm, 0.5
  %df = call double @llvm.floor.f64(double %da)
  %dt = fptrunc double %df to float
  %h = fptrunc float %fz to half
  %hf = fpext half %h to float
  %expf = bitcast i32 %exp to float
  %v0 = insertelement <8 x float> undef, float %id, i32 0
  %v1 = insertelement <8 x float> %v0, float %lm, i32 1
  %v2 = insertelement <8 x float> %v1, float %md, i32 2
  %v3 = insertelement <8 x float> %v2, float %ld, i32 3
  %v4 = insertelement <8 x float> %v3, float %pkf, i32 4
  %v5 = insertelement <8 x float> %v4, float %expf, i32 5
  %v6 = insertelement <8 x float> %v5, float %dt, i32 6
  %v7 = insertelement <8 x float> %v6, float %hf, i32 7
  ret <8 x float> %v7
}
