#include "video_core/buffer_cache/fault_parser_shader.h"

#include "spirv_builder/blocks.h"

namespace VideoCore {

std::vector<uint32_t> FaultParserSpirv(uint32_t page_bits, uint32_t max_faults,
                                       uint64_t word_count) {
    using namespace SpirvBuilder;
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id bool_type = m.OpTypeBool();
    const Id u32_type = m.TypeUInt(32);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const auto c = [&](uint32_t v) { return m.OpConstant(u32_type, SpirvBuilder::u32{v}); };

    // Two storage blocks of u32 runtime arrays: the fault bitmap and the download slot.
    const Id block = DeclareArrayBlock(m, u32_type, 4);
    const Id word_ptr = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id faults = AddStorageBuffer(m, block, 0, "fault_buffer");
    const Id slot = AddStorageBuffer(m, block, 1, "download_buffer32");
    const Id invocation = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, uvec3),
                                              spv::StorageClassInput);
    m.OpDecorate(invocation, spv::DecorationBuiltIn, {static_cast<uint32_t>(spv::BuiltInGlobalInvocationId)});

    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    const Id entry = m.AddLabel(m.ReserveId());
    const Id id = m.OpCompositeExtract(u32_type, m.OpLoad(uvec3, invocation), {0u});
    // The last group may pass the end of the bitmap.
    const auto words = static_cast<uint32_t>(word_count);
    const Id in_range = m.OpULessThan(bool_type, id, c(words));
    const Id body = m.ReserveId();
    const Id done = m.ReserveId();
    m.OpSelectionMerge(done, spv::SelectionControlMaskNone);
    m.OpBranchConditional(in_range, body, done);

    m.AddLabel(body);
    const Id word_slot = m.OpAccessChain(word_ptr, faults, {c(0), id});
    const Id first_word = m.OpLoad(u32_type, word_slot);
    m.OpStore(word_slot, c(0));
    const Id header = m.ReserveId();
    const Id test = m.ReserveId();
    const Id take = m.ReserveId();
    const Id store = m.ReserveId();
    const Id next = m.ReserveId();
    const Id loop_end = m.ReserveId();
    m.OpBranch(header);
    (void)entry;

    m.AddLabel(header);
    const Id word = m.OpPhiDeferred(u32_type, {body, next});
    m.OpLoopMerge(loop_end, next, spv::LoopControlMaskNone);
    m.OpBranch(test);

    m.AddLabel(test);
    m.OpBranchConditional(m.OpINotEqual(bool_type, word, c(0)), take, loop_end);

    m.AddLabel(take);
    const Id counter = m.OpAccessChain(word_ptr, slot, {c(0), c(0)});
    const Id old = m.OpAtomicIAdd(u32_type, counter, c(spv::ScopeDevice), c(0), c(1));
    const Id index = m.OpIAdd(u32_type, old, c(1));
    m.OpBranchConditional(m.OpUGreaterThanEqual(bool_type, index, c(max_faults)), loop_end, store);

    m.AddLabel(store);
    const Id bit = m.OpFindILsb(u32_type, word);
    const Id rest = m.OpBitwiseAnd(u32_type, word, m.OpISub(u32_type, word, c(1)));
    const Id page = m.OpIAdd(u32_type, m.OpIMul(u32_type, id, c(32)), bit);
    // The u64 address page << page_bits, low word first.
    const Id low = m.OpShiftLeftLogical(u32_type, page, c(page_bits));
    const Id high = m.OpShiftRightLogical(u32_type, page, c(32 - page_bits));
    const Id at = m.OpIMul(u32_type, index, c(2));
    m.OpStore(m.OpAccessChain(word_ptr, slot, {c(0), at}), low);
    m.OpStore(m.OpAccessChain(word_ptr, slot, {c(0), m.OpIAdd(u32_type, at, c(1))}), high);
    m.OpBranch(next);

    m.AddLabel(next);
    m.OpBranch(header);

    m.AddLabel(loop_end);
    m.OpBranch(done);
    m.AddLabel(done);
    m.OpReturn();
    m.OpFunctionEnd();
    m.PatchDeferredPhis([&](uint64_t pair, Id parent) -> std::pair<Id, Id> {
        return {pair == 0 ? first_word : rest, parent};
    });
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {faults, slot, invocation});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {64u, 1u, 1u});
    return m.Assemble();
}

} // namespace VideoCore
