// The binding services of a real rasterizer on lavapipe: the program-owned kinds bind the
// caches' own buffers, the streamed kinds land in the stream buffer with their bytes, and the
// GDS write a dispatch reports reaches the runtime's barrier tracker.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu_services/memory_manager.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"

namespace rasterizer_bindings_gpu_test {
namespace {

// Fixture that builds a rasterizer on top of the base fixture's instance, scheduler and runtime.
// The test below fills draw bindings through its services, compares each descriptor with the
// buffer it should name, then hands the recorded accesses to the barrier tracker.
class RasterizerBindingsGpu : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        // The page backend is replaced by a recording one that covers guest addresses from 0 up to
        // 4 GiB.
        options.page_impl = [] {
            return std::make_unique<page_manager_test::RecordingImpl>(
                VideoCore::TrackedRange{0, 4ull << 30});
        };
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          nullptr, std::move(options));
    }
    void TearDownOnLavapipe() override {
        // Waits for submitted work before the rasterizer and its buffers go away. The base
        // teardown comes last because the rasterizer was built on the base fixture's scheduler and
        // runtime.
        scheduler->Finish();
        rasterizer.reset();
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
    }
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

TEST_F(RasterizerBindingsGpu, ProgramOwnedAndStreamedKinds) {
    using Shader::BufferKind;
    Shader::Info stage;
    stage.pgm_hash = 0x77;
    // The order of this list fixes the descriptor indices checked below: flat user data is 0, page
    // table 1, fault buffer 2, GDS 3, shared memory 4 and clip planes 5.
    for (const BufferKind kind :
         {BufferKind::FlatUserData, BufferKind::DmaPageTable, BufferKind::DmaFaultBuffer,
          BufferKind::GlobalDataShare, BufferKind::SharedMemory, BufferKind::UserClipPlanes}) {
        stage.buffers.emplace_back().buffer_kind = kind;
    }
    auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    regs->reg_array[0xA204] = 1;
    // Each of the 24 words gets a different value, so a copy that is shifted, shortened or
    // reordered fails the 96-byte comparison further down.
    for (uint32_t w = 0; w < 24; ++w) {
        regs->reg_array[0xA16F + w] = 0x3F800000 + w;
    }
    const std::vector<uint32_t> user_data{11, 22, 33, 44};
    // These values decide the shared memory size: a field value of 2, times 512 bytes, times 2
    // groups in {2, 1, 1} gives the 2048 bytes expected at index 4.
    const Vulkan::BufferBindingRegs binding_regs{
        .regs = regs.get(), .compute_pgm_rsrc2 = 2u << 15, .compute_groups = {2, 1, 1}};
    const uint64_t alignment = instance->GetLimits().minStorageBufferOffsetAlignment;
    Vulkan::DrawBindings& draw = rasterizer->GetDrawBindings();
    Shader::Backend::Bindings bindings{};
    Shader::PushData push{};
    // There is one write for each of the six buffers in the stage. The writes point into the
    // draw's own buffer infos, so the draw bindings must stay unchanged for as long as the writes
    // are in use.
    std::array<vk::WriteDescriptorSet, 6> writes{};
    uint32_t write_index = 0;
    ASSERT_TRUE(Vulkan::BindBuffers(stage, {.flat_user_data = user_data}, binding_regs, alignment,
                                    rasterizer->GetBindingServices(), draw, bindings, push,
                                    writes, write_index));
    ASSERT_EQ(draw.buffer_info_count, 6u);

    VideoCore::BufferCache& cache = rasterizer->GetBufferCache();
    VideoCore::StreamBuffer& stream = cache.GetStreamBuffer();
    // Checks that a descriptor lies in the stream buffer at an aligned offset, then returns the
    // mapped address of its bytes so that the caller can compare the contents.
    const auto streamed = [&](uint32_t i, uint64_t size) {
        const vk::DescriptorBufferInfo& info = draw.buffer_infos[i];
        EXPECT_EQ(info.buffer, stream.Handle()) << i;
        EXPECT_EQ(info.range, size) << i;
        EXPECT_EQ(info.offset % alignment, 0u) << i;
        return stream.MappedData().data() + info.offset;
    };
    EXPECT_EQ(std::memcmp(streamed(0, 16), user_data.data(), 16), 0);
    // A program-owned buffer is bound whole, from offset 0 to its full size, and nothing is copied
    // to the stream.
    const auto owned = [&](uint32_t i, VideoCore::Buffer& buffer) {
        const vk::DescriptorBufferInfo& info = draw.buffer_infos[i];
        EXPECT_EQ(info.buffer, buffer.Handle()) << i;
        EXPECT_EQ(info.offset, 0u) << i;
        EXPECT_EQ(info.range, buffer.SizeBytes()) << i;
    };
    owned(1, cache.GetPageTableBuffer());
    owned(2, cache.GetFaultManager().GetFaultBuffer());
    owned(3, cache.GetGdsBuffer());
    // Shared memory must start as zeros, so the streamed range is checked byte by byte over all
    // 2048 bytes.
    const uint8_t* lds = streamed(4, 2 * 512 * 2);
    EXPECT_TRUE(std::all_of(lds, lds + 2048, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(streamed(5, 96), &regs->reg_array[0xA16F], 96), 0);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(writes[i].dstBinding, i);
        EXPECT_EQ(writes[i].pBufferInfo, &draw.buffer_infos[i]);
    }

    // The GDS is tracked as written by the dispatch: a later read must wait for it.
    const VideoCore::Buffer* gds = &cache.GetGdsBuffer();
    // The check before tracking proves that binding alone registers no write, so the pending
    // access seen afterwards comes from the tracking call. That call also empties the draw's
    // access list, which keeps the same accesses from being reported again with the next draw.
    EXPECT_FALSE(runtime->HasPendingBufferAccess(gds, 0, 16, false));
    Vulkan::TrackDrawAccesses(draw, true, rasterizer->GetBindingServices());
    EXPECT_TRUE(runtime->HasPendingBufferAccess(gds, 0, 16, false));
    EXPECT_EQ(draw.access_count, 0u);
}

} // namespace
} // namespace rasterizer_bindings_gpu_test
