; LDS exchange, LDS atomics and buffer atomics as llc-14 compiles them for this GPU generation.
; The V#s arrive in s[0:3] (input) and s[4:7] (output), the lane id in v0. Each lane stores its
; input word in LDS, and after the barrier reads its mirror lane's; LDS word 64 sums the lane
; ids, word 65 counts with a wrap at 4; the output's dwords 64 and 65 count with buffer
; atomics (a plain add whose old values go to dwords 128 on, and an increment wrapping at 4).
; The agent-scope fences after the atomics make llc emit its cache invalidation.
@lds = internal addrspace(3) global [66 x i32] undef, align 4
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.inc.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.atomic.inc.i32.p3i32(i32 addrspace(3)*, i32, i32, i32, i1)
declare void @llvm.amdgcn.s.barrier()

define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 %lane) {
  %off = shl i32 %lane, 2
  %v = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %off, i32 0, i32 0)
  %own = getelementptr [66 x i32], [66 x i32] addrspace(3)* @lds, i32 0, i32 %lane
  store i32 %v, i32 addrspace(3)* %own
  %sum = getelementptr [66 x i32], [66 x i32] addrspace(3)* @lds, i32 0, i32 64
  %wrap = getelementptr [66 x i32], [66 x i32] addrspace(3)* @lds, i32 0, i32 65
  store i32 0, i32 addrspace(3)* %sum
  store i32 0, i32 addrspace(3)* %wrap
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %m = sub i32 63, %lane
  %mirror = getelementptr [66 x i32], [66 x i32] addrspace(3)* @lds, i32 0, i32 %m
  %w = load i32, i32 addrspace(3)* %mirror
  %old = atomicrmw add i32 addrspace(3)* %sum, i32 %lane seq_cst
  %inc = call i32 @llvm.amdgcn.atomic.inc.i32.p3i32(i32 addrspace(3)* %wrap, i32 4, i32 2, i32 2, i1 false)
  %c = call i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32 1, <4 x i32> %out, i32 256, i32 0, i32 0)
  fence syncscope("agent") seq_cst
  %d = call i32 @llvm.amdgcn.raw.buffer.atomic.inc.i32(i32 4, <4 x i32> %out, i32 260, i32 0, i32 0)
  fence syncscope("agent") seq_cst
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %total = load i32, i32 addrspace(3)* %sum
  %wrapped = load i32, i32 addrspace(3)* %wrap
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %w, <4 x i32> %out, i32 %off, i32 0, i32 0)
  %off_old = add i32 %off, 512
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %c, <4 x i32> %out, i32 %off_old, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %total, <4 x i32> %out, i32 264, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %wrapped, <4 x i32> %out, i32 268, i32 0, i32 0)
  ret void
}
