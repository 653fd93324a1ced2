; An llc-14 compute shader of a game's size (about 270 GCN instructions): a loop over pairs of
; four-float records from the V# in s[0:3] (the count in s8), each pair run through three rounds
; of VALU math (square roots, sines, reciprocals, exp2/log2), the sum stored through s[4:7].
define amdgpu_cs void @main(<4 x i32> inreg %src, <4 x i32> inreg %dst, i32 inreg %count,
                            i32 %lane) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %acc = phi <4 x float> [ zeroinitializer, %entry ], [ %acc2_3, %loop ]
  %index = add i32 %lane, %i
  %offset = shl i32 %index, 4
  %v = call <4 x float> @llvm.amdgcn.raw.buffer.load.v4f32(<4 x i32> %src, i32 %offset,
                                                              i32 0, i32 0)
  %w = call <4 x float> @llvm.amdgcn.raw.buffer.load.v4f32(<4 x i32> %src, i32 %offset,
                                                              i32 4096, i32 0)
  %a = fmul <4 x float> %v, %w
  %b = fadd <4 x float> %a, <float 1.0, float 2.0, float 3.0, float 4.0>
  %c = call <4 x float> @llvm.sqrt.v4f32(<4 x float> %b)
  %d = call <4 x float> @llvm.sin.v4f32(<4 x float> %c)
  %e = call <4 x float> @llvm.fma.v4f32(<4 x float> %d, <4 x float> %w, <4 x float> %acc)
  %f = call <4 x float> @llvm.maxnum.v4f32(<4 x float> %e, <4 x float> %v)
  %g = call <4 x float> @llvm.cos.v4f32(<4 x float> %f)
  %h = fdiv fast <4 x float> %g, %b
  %k = call <4 x float> @llvm.exp2.v4f32(<4 x float> %h)
  %l = call <4 x float> @llvm.log2.v4f32(<4 x float> %k)
  %m = call <4 x float> @llvm.floor.v4f32(<4 x float> %l)
  %n = fsub <4 x float> %l, %m
  %o = call <4 x float> @llvm.fma.v4f32(<4 x float> %n, <4 x float> %c, <4 x float> %e)
  %p = call <4 x float> @llvm.minnum.v4f32(<4 x float> %o, <4 x float> %a)
  %q = fmul <4 x float> %p, %h
  %acc2 = fadd <4 x float> %q, %o
  %a_2 = fmul <4 x float> %v, %w
  %b_2 = fadd <4 x float> %a_2, <float 5.0, float 6.0, float 7.0, float 8.0>
  %c_2 = call <4 x float> @llvm.sqrt.v4f32(<4 x float> %b_2)
  %d_2 = call <4 x float> @llvm.sin.v4f32(<4 x float> %c_2)
  %e_2 = call <4 x float> @llvm.fma.v4f32(<4 x float> %d_2, <4 x float> %w, <4 x float> %acc2)
  %f_2 = call <4 x float> @llvm.maxnum.v4f32(<4 x float> %e_2, <4 x float> %v)
  %g_2 = call <4 x float> @llvm.cos.v4f32(<4 x float> %f_2)
  %h_2 = fdiv fast <4 x float> %g_2, %b_2
  %k_2 = call <4 x float> @llvm.exp2.v4f32(<4 x float> %h_2)
  %l_2 = call <4 x float> @llvm.log2.v4f32(<4 x float> %k_2)
  %m_2 = call <4 x float> @llvm.floor.v4f32(<4 x float> %l_2)
  %n_2 = fsub <4 x float> %l_2, %m_2
  %o_2 = call <4 x float> @llvm.fma.v4f32(<4 x float> %n_2, <4 x float> %c_2, <4 x float> %e_2)
  %p_2 = call <4 x float> @llvm.minnum.v4f32(<4 x float> %o_2, <4 x float> %a_2)
  %q_2 = fmul <4 x float> %p_2, %h_2
  %acc2_2 = fadd <4 x float> %q_2, %o_2
  %a_3 = fmul <4 x float> %v, %w
  %b_3 = fadd <4 x float> %a_3, <float 9.0, float 10.0, float 11.0, float 12.0>
  %c_3 = call <4 x float> @llvm.sqrt.v4f32(<4 x float> %b_3)
  %d_3 = call <4 x float> @llvm.sin.v4f32(<4 x float> %c_3)
  %e_3 = call <4 x float> @llvm.fma.v4f32(<4 x float> %d_3, <4 x float> %w, <4 x float> %acc2_2)
  %f_3 = call <4 x float> @llvm.maxnum.v4f32(<4 x float> %e_3, <4 x float> %v)
  %g_3 = call <4 x float> @llvm.cos.v4f32(<4 x float> %f_3)
  %h_3 = fdiv fast <4 x float> %g_3, %b_3
  %k_3 = call <4 x float> @llvm.exp2.v4f32(<4 x float> %h_3)
  %l_3 = call <4 x float> @llvm.log2.v4f32(<4 x float> %k_3)
  %m_3 = call <4 x float> @llvm.floor.v4f32(<4 x float> %l_3)
  %n_3 = fsub <4 x float> %l_3, %m_3
  %o_3 = call <4 x float> @llvm.fma.v4f32(<4 x float> %n_3, <4 x float> %c_3, <4 x float> %e_3)
  %p_3 = call <4 x float> @llvm.minnum.v4f32(<4 x float> %o_3, <4 x float> %a_3)
  %q_3 = fmul <4 x float> %p_3, %h_3
  %acc2_3 = fadd <4 x float> %q_3, %o_3
  %next = add i32 %i, 1
  %more = icmp ult i32 %next, %count
  br i1 %more, label %loop, label %done
done:
  %loffset = shl i32 %lane, 4
  call void @llvm.amdgcn.raw.buffer.store.v4f32(<4 x float> %acc2_3, <4 x i32> %dst,
                                            i32 %loffset, i32 0, i32 0)
  ret void
}

declare <4 x float> @llvm.amdgcn.raw.buffer.load.v4f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.v4f32(<4 x float>, <4 x i32>, i32, i32, i32)
declare <4 x float> @llvm.sqrt.v4f32(<4 x float>)
declare <4 x float> @llvm.sin.v4f32(<4 x float>)
declare <4 x float> @llvm.cos.v4f32(<4 x float>)
declare <4 x float> @llvm.exp2.v4f32(<4 x float>)
declare <4 x float> @llvm.log2.v4f32(<4 x float>)
declare <4 x float> @llvm.floor.v4f32(<4 x float>)
declare <4 x float> @llvm.fma.v4f32(<4 x float>, <4 x float>, <4 x float>)
declare <4 x float> @llvm.maxnum.v4f32(<4 x float>, <4 x float>)
declare <4 x float> @llvm.minnum.v4f32(<4 x float>, <4 x float>)
