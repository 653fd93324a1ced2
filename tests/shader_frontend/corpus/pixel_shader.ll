; A small pixel shader with a divergent branch and a uniform loop: sampled colour, a
; buffer-reading loop and a colour export.
define amdgpu_ps void @main(<4 x i32> inreg %rsrc, <8 x i32> inreg %img, <4 x i32> inreg %samp, i32 inreg %count, float %u, float %v) {
entry:
  %tex = call <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32 15, float %u, float %v, <8 x i32> %img, <4 x i32> %samp, i1 false, i32 0, i32 0)
  %x = extractelement <4 x float> %tex, i32 0
  %y = extractelement <4 x float> %tex, i32 1
  %c = fcmp ogt float %x, 0.5
  br i1 %c, label %loop, label %done

loop:
  %i = phi i32 [0, %entry], [%i.next, %loop]
  %acc = phi float [%y, %entry], [%acc.next, %loop]
  %off = shl i32 %i, 2
  %val = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %rsrc, i32 %off, i32 0, i32 0)
  %acc.next = call float @llvm.fma.f32(float %acc, float %val, float 1.0)
  %i.next = add i32 %i, 1
  %cont = icmp ult i32 %i.next, %count
  br i1 %cont, label %loop, label %done

done:
  %r = phi float [%x, %entry], [%acc.next, %loop]
  %g = fmul float %r, 3.0
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %r, float %g, float %u, float 1.0, i1 true, i1 true)
  ret void
}

declare <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare float @llvm.fma.f32(float, float, float)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
