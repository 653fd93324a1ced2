; A compute shader with a divergent loop nested in a uniform one, an if/else on the lane
; index and a buffer write: the shapes a CFG build meets in compiled code.
define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %n, i32 inreg %m, <3 x i32> %tid) {
entry:
  %lane = extractelement <3 x i32> %tid, i32 0
  br label %outer

outer:
  %i = phi i32 [0, %entry], [%i.next, %outer.latch]
  %acc = phi float [0.0, %entry], [%acc.out, %outer.latch]
  %lim = add i32 %lane, %i
  br label %inner

inner:
  %j = phi i32 [0, %outer], [%j.next, %inner]
  %a = phi float [%acc, %outer], [%a.next, %inner]
  %off = shl i32 %j, 2
  %v = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %buf, i32 %off, i32 0, i32 0)
  %a.next = fadd float %a, %v
  %j.next = add i32 %j, 1
  %more = icmp ult i32 %j.next, %lim
  br i1 %more, label %inner, label %outer.latch

outer.latch:
  %acc.out = phi float [%a.next, %inner]
  %i.next = add i32 %i, 1
  %again = icmp ult i32 %i.next, %n
  br i1 %again, label %outer, label %split

split:
  %odd = and i32 %lane, 1
  %isodd = icmp eq i32 %odd, 1
  br i1 %isodd, label %then, label %else

then:
  %t = fmul float %acc.out, 2.0
  br label %join

else:
  %e = fadd float %acc.out, 1.0
  %ecmp = fcmp olt float %e, 4.0
  br i1 %ecmp, label %else.more, label %join

else.more:
  %e2 = fmul float %e, %e
  br label %join

join:
  %r = phi float [%t, %then], [%e, %else], [%e2, %else.more]
  %woff = shl i32 %lane, 2
  call void @llvm.amdgcn.raw.buffer.store.f32(float %r, <4 x i32> %buf, i32 %woff, i32 %m, i32 0)
  ret void
}

declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
