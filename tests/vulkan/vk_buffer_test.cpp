/*
 * Checks GPU buffers and the stream ring built on them against a real Vulkan instance: how they
 * are created, mapped, named, moved, and how bytes written by the CPU come back after a GPU copy.
 * The fixture builds a fresh instance for each test and hooks the memory sync observer, which
 * appends to a global list that tests expect to stay empty. Object names are recorded alongside,
 * and validation messages are checked last in teardown, so a test can also fail after its body has
 * passed.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryUsage;
using VideoCore::StreamBuffer;
using VideoCore::StreamMemoryMode;

struct Sync {
    bool invalidate;
    uint64_t offset;
    uint64_t size;
    bool operator==(const Sync&) const = default;
};
// Global because the observer receives no user pointer; it outlives each test, so setup has to
// clear it.
std::vector<Sync> g_syncs;

void RecordSync(const Buffer&, bool invalidate, uint64_t offset, uint64_t size) {
    g_syncs.push_back({invalidate, offset, size});
}

class BufferTest : public VulkanTest::LavapipeTest {
protected:
    // The instance's start-up output is captured and thrown away to keep it out of the test log.
    // The list is cleared before the observer is installed, so a test sees only its own syncs.
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        names = std::make_unique<VulkanTest::ObjectNameRecorder>();
        g_syncs.clear();
        VideoCore::SetMemorySyncObserver(&RecordSync);
    }
    // The reverse of setup: the instance goes only after the observer and name recorder. The watch
    // is read last so that messages raised while the instance is destroyed count too.
    void TearDownOnLavapipe() override {
        VideoCore::SetMemorySyncObserver(nullptr);
        names.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    // Whether the memory type behind the buffer is host-coherent, as the driver reports it.
    bool MemoryIsCoherent(const Buffer& buffer) const {
        const auto requirements =
            instance->GetDevice().getBufferMemoryRequirements(buffer.Handle());
        const auto& types = instance->GetMemoryProperties().memoryTypes;
        for (uint32_t i = 0; i < instance->GetMemoryProperties().memoryTypeCount; ++i) {
            // Bit i of memoryTypeBits says that type i may back the buffer: with bits 0b101, types
            // 0 and 2 are checked. One permitted type without the coherent flag is enough for
            // false.
            if ((requirements.memoryTypeBits & (1u << i)) &&
                !(types[i].propertyFlags & vk::MemoryPropertyFlagBits::eHostCoherent)) {
                return false;
            }
        }
        return true;
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<VulkanTest::ObjectNameRecorder> names;
};

// Matching is by case and by whole word: "HOST", the longer "devices" and the cut "hos" all fall
// back to Cached, as do an empty text and a null one.
TEST(StreamMemoryMode, OnlyTheExactWordsSelectDeviceOrHost) {
    const struct {
        const char* text;
        StreamMemoryMode mode;
    } cases[] = {
        {nullptr, StreamMemoryMode::Cached}, {"cached", StreamMemoryMode::Cached},
        {"", StreamMemoryMode::Cached},      {"Device", StreamMemoryMode::Cached},
        {"HOST", StreamMemoryMode::Cached},  {"devices", StreamMemoryMode::Cached},
        {"hos", StreamMemoryMode::Cached},   {"device", StreamMemoryMode::Device},
        {"host", StreamMemoryMode::Host},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoCore::StreamMemoryModeFromText(c.text), c.mode)
            << (c.text ? c.text : "unset");
    }
}

TEST(MemoryUsageNames, EveryUsageAndAnInvalidValue) {
    EXPECT_EQ(VideoCore::NameOf(MemoryUsage::DeviceLocal), "DeviceLocal");
    EXPECT_EQ(VideoCore::NameOf(MemoryUsage::Sparse), "Sparse");
    EXPECT_EQ(VideoCore::NameOf(static_cast<MemoryUsage>(5)), "Invalid");
}

TEST_F(BufferTest, EveryUsageIsCreatedMappedAndNamedAsItsTableSays) {
    const struct {
        MemoryUsage usage;
        bool mapped;
    } cases[] = {
        {MemoryUsage::DeviceLocal, false}, {MemoryUsage::HostUncached, true},
        {MemoryUsage::HostCached, true},   {MemoryUsage::Stream, true},
        {MemoryUsage::Sparse, false},
    };
    constexpr uint64_t kSize = 0x30000;
    uint64_t cpu_addr = 0x1'0000'0000;
    std::vector<uint64_t> addresses;
    for (const auto& c : cases) {
        SCOPED_TRACE(VideoCore::NameOf(c.usage));
        // Ranges are 0x100000 apart and 0x30000 long, so none overlap and each default name
        // differs. The first is "Buffer 0x100100000:0x30000", whose address needs more than 32
        // bits.
        cpu_addr += 0x100000;
        Buffer buffer(*instance, cpu_addr, kSize, c.usage);
        ASSERT_TRUE(buffer.Handle());
        EXPECT_EQ(buffer.CpuAddr(), cpu_addr);
        EXPECT_EQ(buffer.SizeBytes(), kSize);
        EXPECT_EQ(buffer.Usage(), c.usage);
        EXPECT_EQ(!buffer.MappedData().empty(), c.mapped);
        if (c.mapped) {
            EXPECT_EQ(buffer.MappedData().size(), kSize);
            buffer.MappedData()[kSize - 1] = 0x5A; // the whole span is writable
        }
        // A sparse buffer is expected to report itself as not coherent, whatever the driver's
        // memory types say.
        const bool coherent = c.usage != MemoryUsage::Sparse && MemoryIsCoherent(buffer);
        EXPECT_EQ(buffer.IsCoherent(), coherent);
        EXPECT_NE(buffer.BufferDeviceAddress(), 0u);
        addresses.push_back(buffer.BufferDeviceAddress());
        EXPECT_THAT(names->NamesOf(buffer.Handle()),
                    testing::ElementsAre(fmt::format("Buffer {:#x}:{:#x}", cpu_addr, kSize)));
        // Coherent or unmapped memory needs no flush and no invalidation.
        buffer.Flush(0, kSize);
        buffer.Invalidate(0, kSize);
        EXPECT_TRUE(g_syncs.empty());
    }
    // A name passed in replaces the default made from address and size; it is not added to it.
    const Buffer named(*instance, 0, 4096, MemoryUsage::HostUncached, "Fault buffer");
    EXPECT_THAT(names->NamesOf(named.Handle()), testing::ElementsAre("Fault buffer"));
}

TEST_F(BufferTest, MovedBuffersKeepTheirMemoryAndAreReleasedOnce) {
    std::vector<Buffer> buffers;
    std::vector<vk::Buffer> handles;
    for (int i = 0; i < 5; ++i) {
        // No capacity is reserved, so growth moves the earlier buffers. Odd indices are sparse and
        // unmapped; only 0, 2 and 4 carry a marker byte.
        buffers.emplace_back(*instance, 0, 4096, i % 2 ? MemoryUsage::Sparse
                                                       : MemoryUsage::HostCached);
        handles.push_back(buffers.back().Handle());
        if (!buffers.back().MappedData().empty()) {
            buffers.back().MappedData()[0] = static_cast<uint8_t>(i);
        }
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(buffers[i].Handle(), handles[i]) << "the vector's growth moved them";
        if (i % 2 == 0) {
            EXPECT_EQ(buffers[i].MappedData()[0], i);
        }
    }
    Buffer moved = std::move(buffers[0]);
    EXPECT_EQ(moved.Handle(), handles[0]);
    EXPECT_FALSE(buffers[0].Handle());
    // Destroys the emptied element 0 and four live buffers while "moved" still owns the first
    // handle, which is released at the end of the body, before teardown resets the instance.
    buffers.clear(); // the validation layer reports a second destruction
}

TEST_F(BufferTest, AskingForTheAddressOfABufferWithoutOneStops) {
    Buffer buffer(*instance, 0, 4096, MemoryUsage::DeviceLocal);
    // Moving out is what leaves "buffer" without an address; a live DeviceLocal buffer has one.
    Buffer taken = std::move(buffer);
    EXPECT_DEATH(static_cast<void>(buffer.BufferDeviceAddress()),
                 "Can't get BDA from a non BDA buffer");
}

TEST_F(BufferTest, StreamBuffersAreNamedAfterTheirUsageAndSize) {
    Vulkan::Scheduler scheduler(*instance, false);
    for (const MemoryUsage usage : {MemoryUsage::Stream, MemoryUsage::HostUncached}) {
        StreamBuffer ring(*instance, scheduler, usage, 0x8000);
        // The default buffer name first, then the ring's own.
        EXPECT_THAT(names->NamesOf(ring.Handle()),
                    testing::ElementsAre("Buffer 0x0:0x8000",
                                         fmt::format("StreamBuffer({}):0x8000",
                                                     VideoCore::NameOf(usage))));
        // Holds for both usages: the ring takes its atom size from the device limit.
        EXPECT_EQ(ring.AtomSize(), instance->GetLimits().nonCoherentAtomSize);
    }
}

// On lavapipe every mapped type is coherent: commits through the scheduler
// never flush, and the bytes reach the GPU all the same.
TEST_F(BufferTest, CommitsOnCoherentMemorySkipTheFlushAndTheGpuSeesTheBytes) {
    Vulkan::Scheduler scheduler(*instance, false);
    StreamBuffer ring(*instance, scheduler, MemoryUsage::Stream, 0x10000);
    Buffer target(*instance, 0, 256, MemoryUsage::HostCached);
    ASSERT_TRUE(ring.IsCoherent());
    std::vector<uint32_t> words(64);
    for (uint32_t i = 0; i < 64; ++i) {
        // Each word is different, so a copy from a wrong offset would show in the final
        // comparison.
        words[i] = 0xC0DE'0000u + i;
    }
    // Takes bytes 0 to 99, so the next copy, aligned to 256, must skip from 100 to 256. Without
    // it, offset 0 would satisfy the alignment and prove nothing.
    ring.Copy(words.data(), 100, 0);
    const uint64_t offset = ring.Copy(words.data(), 256, 256);
    EXPECT_EQ(offset, 256u);
    EXPECT_TRUE(g_syncs.empty());
    scheduler.Record([&](vk::CommandBuffer cmd) {
        const vk::BufferCopy copy{.srcOffset = offset, .dstOffset = 0, .size = 256};
        cmd.copyBuffer(ring.Handle(), target.Handle(), copy);
        // Waiting for the GPU does not by itself make its writes visible to the host; this barrier
        // does that for the transfer write.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
    // The target may be read only once the copy has run. The lambda holds references to locals,
    // which all outlive this call.
    scheduler.Finish();
    target.Invalidate(0, 256);
    std::vector<uint32_t> back(64);
    std::memcpy(back.data(), target.MappedData().data(), 256);
    EXPECT_EQ(back, words);
    // Both copies were committed before the first Finish, so the ring keeps tick 1 even after that
    // work is done.
    EXPECT_EQ(ring.LastCommitTick(), 1u);
}

} // namespace
