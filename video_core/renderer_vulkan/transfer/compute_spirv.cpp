/*
 * Lays down a SPIR-V compute program piece by piece in one builder module. Calls append to
 * whichever block is open, so the caller makes them in program order: types and globals,
 * BeginMain, the nested ifs and loops, EndMain, then Finish for the words. Blocks get their ids
 * reserved before they are placed, which lets a branch name a block that comes later.
 */
#include "video_core/renderer_vulkan/transfer/compute_spirv.h"

#include "spirv_builder/blocks.h"

namespace Vulkan {

namespace {

// Called from the initializer of void_type, so the capability and memory model are set before the
// first type is made. This relies on m being declared ahead of the type members.
SpirvBuilder::Module& Prepared(SpirvBuilder::Module& m) {
    m.AddCapability(spv::CapabilityShader);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    return m;
}

} // namespace

ComputeSpirv::ComputeSpirv()
    : void_type{Prepared(m).OpTypeVoid()}, bool_type{m.OpTypeBool()}, u32_type{m.TypeUInt(32)},
      uvec3{m.OpTypeVector(u32_type, 3)} {}

ComputeSpirv::Id ComputeSpirv::U32(uint32_t value) {
    return m.OpConstant(u32_type, SpirvBuilder::u32{value});
}

ComputeSpirv::Id ComputeSpirv::RuntimeArrayBlock(Id element, uint32_t stride) {
    return SpirvBuilder::DeclareArrayBlock(m, element, stride);
}

ComputeSpirv::Id ComputeSpirv::WordBlock(Id word) {
    return SpirvBuilder::DeclareWordBlock(m, word);
}

ComputeSpirv::Id ComputeSpirv::StorageBuffer(Id block, uint32_t binding, const char* name) {
    return SpirvBuilder::AddStorageBuffer(m, block, binding, name);
}

ComputeSpirv::Id ComputeSpirv::InputBuiltIn(spv::BuiltIn which) {
    const Id variable =
        m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, uvec3), spv::StorageClassInput);
    m.OpDecorate(variable, spv::DecorationBuiltIn, {static_cast<uint32_t>(which)});
    return variable;
}

ComputeSpirv::Id ComputeSpirv::BeginMain() {
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    return main;
}

ComputeSpirv::Selection ComputeSpirv::BeginIf(Id condition) {
    const Selection selection{m.ReserveId(), m.ReserveId()};
    m.OpSelectionMerge(selection.merge, spv::SelectionControlMaskNone);
    // A false condition goes straight to the merge block; there is no else block.
    m.OpBranchConditional(condition, selection.body, selection.merge);
    m.AddLabel(selection.body);
    return selection;
}

void ComputeSpirv::EndIf(const Selection& selection) {
    m.OpBranch(selection.merge);
    m.AddLabel(selection.merge);
}

ComputeSpirv::Loop ComputeSpirv::BeginLoop(Id type, Id entry) {
    Loop loop{m.ReserveId(), m.ReserveId(), m.ReserveId(), m.ReserveId(), Id{}};
    m.OpBranch(loop.header);
    m.AddLabel(loop.header);
    // The phi has to open the header block, and the merge instruction has to sit directly before
    // its branch, so nothing may be emitted in between.
    loop.value = m.OpPhiDeferred(type, {entry, loop.next});
    m.OpLoopMerge(loop.end, loop.next, spv::LoopControlMaskNone);
    m.OpBranch(loop.test);
    m.AddLabel(loop.test);
    return loop;
}

// The caller has already branched from the test block to the body or to loop.end, and has placed
// loop.next as the open block.
void ComputeSpirv::EndLoop(const Loop& loop) {
    m.OpBranch(loop.header);
    m.AddLabel(loop.end);
}

void ComputeSpirv::EndMain() {
    m.OpReturn();
    m.OpFunctionEnd();
}

std::vector<uint32_t> ComputeSpirv::Finish(Id main, SpirvBuilder::List<Id> interface,
                                           uint32_t local_size_x) {
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", interface);
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {local_size_x, 1u, 1u});
    return m.Assemble();
}

} // namespace Vulkan
