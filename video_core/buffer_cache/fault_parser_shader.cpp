/*
 * Builds a SPIR-V compute module through the ComputeSpirv helper. In the emitted program an
 * invocation empties its bitmap word, then loops over the bits it read, lowest first, claiming a
 * slot entry for each with an atomic add. The loop's phi inputs are patched last, once the value
 * carried round exists.
 */
#include "video_core/buffer_cache/fault_parser_shader.h"

#include "video_core/renderer_vulkan/transfer/compute_spirv.h"

namespace VideoCore {

std::vector<uint32_t> FaultParserSpirv(uint32_t page_bits, uint32_t max_faults,
                                       uint64_t word_count) {
    using SpirvBuilder::Id;
    Vulkan::ComputeSpirv program;
    SpirvBuilder::Module& m = program.m;
    const Id bool_type = program.bool_type;
    const Id u32_type = program.u32_type;
    const Id uvec3 = program.uvec3;
    const auto c = [&](uint32_t v) { return program.U32(v); };

    // Two storage blocks of u32 runtime arrays: the fault bitmap and the download slot.
    const Id block = program.RuntimeArrayBlock(u32_type, 4);
    const Id word_ptr = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id faults = program.StorageBuffer(block, 0, "fault_buffer");
    const Id slot = program.StorageBuffer(block, 1, "download_buffer32");
    const Id invocation = program.InputBuiltIn(spv::BuiltInGlobalInvocationId);

    const Id main = program.BeginMain();
    const Id id = m.OpCompositeExtract(u32_type, m.OpLoad(uvec3, invocation), {0u});
    // The last group may pass the end of the bitmap.
    const auto words = static_cast<uint32_t>(word_count);
    // For 100 words, two groups run 128 invocations and the last 28 skip the body.
    const Vulkan::ComputeSpirv::Selection in_range =
        program.BeginIf(m.OpULessThan(bool_type, id, c(words)));
    const Id word_slot = m.OpAccessChain(word_ptr, faults, {c(0), id});
    const Id first_word = m.OpLoad(u32_type, word_slot);
    // A plain store is enough within the pass, since no two invocations share a word. Bits dropped
    // later at the limit are cleared as well.
    m.OpStore(word_slot, c(0));
    const Vulkan::ComputeSpirv::Loop loop = program.BeginLoop(u32_type, in_range.body);
    const Id word = loop.value;
    const Id take = m.ReserveId();
    const Id store = m.ReserveId();
    m.OpBranchConditional(m.OpINotEqual(bool_type, word, c(0)), take, loop.end);

    m.AddLabel(take);
    const Id counter = m.OpAccessChain(word_ptr, slot, {c(0), c(0)});
    const Id old = m.OpAtomicIAdd(u32_type, counter, c(spv::ScopeDevice), c(0), c(1));
    // Entry 0 is taken by the count, so entries start at 1; with a limit of 1024 the last one is
    // 1023, in words 2046 and 2047. The count can pass the limit, as the add precedes the test.
    const Id index = m.OpIAdd(u32_type, old, c(1));
    m.OpBranchConditional(m.OpUGreaterThanEqual(bool_type, index, c(max_faults)), loop.end, store);

    m.AddLabel(store);
    const Id bit = m.OpFindILsb(u32_type, word);
    // Clears the lowest set bit: 0b1100 & 0b1011 leaves 0b1000.
    const Id rest = m.OpBitwiseAnd(u32_type, word, m.OpISub(u32_type, word, c(1)));
    const Id page = m.OpIAdd(u32_type, m.OpIMul(u32_type, id, c(32)), bit);
    // The u64 address page << page_bits, low word first.
    const Id low = m.OpShiftLeftLogical(u32_type, page, c(page_bits));
    // page_bits must be 1 to 31, as a shift by 32 is undefined. With 14, page 0x40001 gives low
    // 0x4000 and high 1.
    const Id high = m.OpShiftRightLogical(u32_type, page, c(32 - page_bits));
    const Id at = m.OpIMul(u32_type, index, c(2));
    m.OpStore(m.OpAccessChain(word_ptr, slot, {c(0), at}), low);
    m.OpStore(m.OpAccessChain(word_ptr, slot, {c(0), m.OpIAdd(u32_type, at, c(1))}), high);
    m.OpBranch(loop.next);

    m.AddLabel(loop.next);
    program.EndLoop(loop);
    program.EndIf(in_range);
    program.EndMain();
    // Pair 0 is the loop entry with the word as read; the back edge brings the remaining bits.
    m.PatchDeferredPhis([&](uint64_t pair, Id parent) -> std::pair<Id, Id> {
        return {pair == 0 ? first_word : rest, parent};
    });
    return program.Finish(main, {faults, slot, invocation}, 64);
}

} // namespace VideoCore
