; A pixel shader that discards some fragments and picks its colour in a divergent if/else.
define amdgpu_ps void @main(<8 x i32> inreg %img, <4 x i32> inreg %samp, float %u, float %v) {
entry:
  %tex = call <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32 15, float %u, float %v, <8 x i32> %img, <4 x i32> %samp, i1 false, i32 0, i32 0)
  %a = extractelement <4 x float> %tex, i32 3
  %keep = fcmp oge float %a, 0.25
  call void @llvm.amdgcn.kill(i1 %keep)
  %x = extractelement <4 x float> %tex, i32 0
  %bright = fcmp ogt float %x, 0.5
  br i1 %bright, label %hi, label %lo

hi:
  %h = fmul float %x, 0.5
  br label %out

lo:
  %l = fadd float %x, %u
  br label %out

out:
  %c = phi float [%h, %hi], [%l, %lo]
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %c, float %c, float %c, float %a, i1 true, i1 true)
  ret void
}

declare <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare void @llvm.amdgcn.kill(i1)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
