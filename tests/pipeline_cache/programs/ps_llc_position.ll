; An llc-14 pixel shader: parameter 0's x and y interpolated by the P1/P2 intrinsics, exported as
; (x, y / 2, 0, 1) to MRT0 with the valid mask.
define amdgpu_ps void @main(i32 inreg %prim, <2 x float> %ij) {
entry:
  %i = extractelement <2 x float> %ij, i32 0
  %j = extractelement <2 x float> %ij, i32 1
  %x1 = call float @llvm.amdgcn.interp.p1(float %i, i32 0, i32 0, i32 %prim)
  %x = call float @llvm.amdgcn.interp.p2(float %x1, float %j, i32 0, i32 0, i32 %prim)
  %y1 = call float @llvm.amdgcn.interp.p1(float %i, i32 1, i32 0, i32 %prim)
  %y = call float @llvm.amdgcn.interp.p2(float %y1, float %j, i32 1, i32 0, i32 %prim)
  %g = fmul float %y, 0.5
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %x, float %g, float 0.0, float 1.0,
                                 i1 true, i1 true)
  ret void
}

declare float @llvm.amdgcn.interp.p1(float, i32, i32, i32)
declare float @llvm.amdgcn.interp.p2(float, float, i32, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
