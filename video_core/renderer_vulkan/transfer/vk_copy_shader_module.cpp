// The built-in copy shader's SPIR-V words, written with the project's SPIR-V builder.
#include "video_core/renderer_vulkan/transfer/compute_spirv.h"
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"

namespace Vulkan {

// Invocation i of group x copies dwords i, i + 64, i + 128 and so on of region x, so the 64
// invocations share a region without touching the same dword twice. For 100 dwords, invocations 0
// to 35 copy two dwords each and 36 to 63 copy one.
std::vector<uint32_t> CopyShaderSpirv() {
    using SpirvBuilder::Id;
    ComputeSpirv program;
    SpirvBuilder::Module& m = program.m;
    const Id bool_type = program.bool_type;
    const Id u32_type = program.u32_type;
    const Id uvec3 = program.uvec3;
    const Id uvec4 = m.OpTypeVector(u32_type, 4);
    const auto c = [&](uint32_t v) { return program.U32(v); };

    // Source and target: blocks of one u32 runtime array; regions: a block of uvec4.
    const Id word_block = program.RuntimeArrayBlock(u32_type, 4);
    // The stride of 16 is one region of four u32, so indexing the array by the group number lands
    // on that group's region.
    const Id region_block = program.RuntimeArrayBlock(uvec4, 16);
    const Id push_block = program.WordBlock(u32_type);

    const Id source = program.StorageBuffer(word_block, 0, "source");
    const Id target = program.StorageBuffer(word_block, 1, "target");
    const Id regions = program.StorageBuffer(region_block, 2, "regions");
    const Id push = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassPushConstant, push_block),
                                        spv::StorageClassPushConstant);
    m.OpName(push, "region_count");
    const Id group_id = program.InputBuiltIn(spv::BuiltInWorkgroupId);
    const Id local_id = program.InputBuiltIn(spv::BuiltInLocalInvocationId);
    const Id word_ptr = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id region_ptr = m.OpTypePointer(spv::StorageClassStorageBuffer, uvec4);
    const Id push_ptr = m.OpTypePointer(spv::StorageClassPushConstant, u32_type);

    const Id main = program.BeginMain();
    const Id group = m.OpCompositeExtract(u32_type, m.OpLoad(uvec3, group_id), {0u});
    const Id count = m.OpLoad(u32_type, m.OpAccessChain(push_ptr, push, {c(0)}));
    // A group numbered at or past the pushed count skips everything, the read of its region
    // included.
    const ComputeSpirv::Selection in_range =
        program.BeginIf(m.OpULessThan(bool_type, group, count));
    const Id region = m.OpLoad(uvec4, m.OpAccessChain(region_ptr, regions, {c(0), group}));
    const Id source_start = m.OpCompositeExtract(u32_type, region, {0u});
    const Id target_start = m.OpCompositeExtract(u32_type, region, {1u});
    const Id dwords = m.OpCompositeExtract(u32_type, region, {2u});
    const Id first = m.OpCompositeExtract(u32_type, m.OpLoad(uvec3, local_id), {0u});
    const ComputeSpirv::Loop loop = program.BeginLoop(u32_type, in_range.body);
    const Id k = loop.value;
    // Reserved ahead of its label because the branch has to name the block before it is added.
    const Id copy = m.ReserveId();
    // The test comes before the copy, so an invocation whose first index is already past the
    // region's end copies nothing, as does every invocation of a region of 0 dwords.
    m.OpBranchConditional(m.OpULessThan(bool_type, k, dwords), copy, loop.end);

    m.AddLabel(copy);
    const Id value =
        m.OpLoad(u32_type, m.OpAccessChain(word_ptr, source,
                                           {c(0), m.OpIAdd(u32_type, source_start, k)}));
    m.OpStore(m.OpAccessChain(word_ptr, target, {c(0), m.OpIAdd(u32_type, target_start, k)}),
              value);
    m.OpBranch(loop.next);

    m.AddLabel(loop.next);
    // The step must equal the work-group width handed to Finish: a smaller one would copy dwords
    // repeatedly, a larger one would leave gaps.
    const Id k_next = m.OpIAdd(u32_type, k, c(kCopyShaderGroupSize));
    program.EndLoop(loop);
    program.EndIf(in_range);
    program.EndMain();
    // The loop counter's phi is filled in last because k_next did not exist when the loop was
    // opened. Pair 0 is the entry with the invocation's own index, the other is the way back from
    // the loop's next block.
    m.PatchDeferredPhis([&](uint64_t pair, Id parent) -> std::pair<Id, Id> {
        return {pair == 0 ? first : k_next, parent};
    });
    return program.Finish(main, {source, target, regions, push, group_id, local_id},
                          kCopyShaderGroupSize);
}

} // namespace Vulkan
