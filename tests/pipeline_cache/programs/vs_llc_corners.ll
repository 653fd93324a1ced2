; An llc-14 vertex shader without vertex buffers: the triangle's corners chosen by the vertex
; index, exported as the position and as parameter 0.
define amdgpu_vs void @main(i32 %vid) {
entry:
  %is0 = icmp eq i32 %vid, 0
  %is1 = icmp eq i32 %vid, 1
  %x12 = select i1 %is1, float 0x3FEE666660000000, float 0xBFE6666660000000
  %x = select i1 %is0, float 0xBFECCCCCC0000000, float %x12
  %y12 = select i1 %is1, float 0xBFE99999A0000000, float 0x3FEB333340000000
  %y = select i1 %is0, float 0xBFECCCCCC0000000, float %y12
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %y, float 0.0, float 1.0,
                                 i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 15, float %x, float %y, float 0.0, float 1.0,
                                 i1 false, i1 false)
  ret void
}

declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
