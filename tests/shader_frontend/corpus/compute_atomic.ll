; A compute kernel with a sequentially consistent atomic add: the compiler brackets it with
; cache invalidations (buffer_wbinvl1_vol).
define amdgpu_cs void @main(i32 addrspace(1)* %counter, i32 addrspace(1)* %out) {
  %old = atomicrmw add i32 addrspace(1)* %counter, i32 1 seq_cst
  store i32 %old, i32 addrspace(1)* %out
  ret void
}
