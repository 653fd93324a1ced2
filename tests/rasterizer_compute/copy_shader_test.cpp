// The copy-shader replacement: the grouping of copies, the choice between Vulkan buffer copies
// and the built-in shader over fake binding services, the guest reads of the copy commands, and
// on lavapipe the built-in shader copying hundreds of regions.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/rasterizer/fake_binding_services.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"

namespace {

using BindingFakes::FakeBindingServices;
using BindingFakes::Sharp;
using Vulkan::CopyGroup;

// Pins down how a copy dispatch turns from command triples in guest memory into byte ranges, then
// into groups with a bounded span, and then into either a buffer copy or one multi-region
// dispatch. The fixture tests write commands into a fake arena, run the replacement, and read the
// outcome from one text list shared by the fake services and the fake recorder, so the order of
// calls can be checked too. The last test skips the guest side: it hands bound buffers straight to
// MultiCopy and compares the target byte by byte with a result computed on the host.
TEST(CopyMergeLimit, FromTheVariable) {
    EXPECT_EQ(Vulkan::CopyMergeLimitFrom(nullptr), 65536u);
    EXPECT_EQ(Vulkan::CopyMergeLimitFrom("0"), 0u);
    EXPECT_EQ(Vulkan::CopyMergeLimitFrom("4"), 4096u);
    EXPECT_EQ(Vulkan::CopyMergeLimitFrom("many"), 65536u);
}

// A group is written as index of its first copy, number of copies, source start and end, target
// start and end. The ends are exclusive: a single copy {0, 0, 16} gives {0, 1, 0, 16, 0, 16}.
struct GroupCase {
    const char* name;
    uint64_t limit;
    std::vector<vk::BufferCopy> copies;
    std::vector<CopyGroup> groups;
};

TEST(CopyShaderGroups, Table) {
    // A copy joins while both spans of the widened group stay within the limit. In the first row
    // the source reaches 0x8000 + 0x8000 = 0x10000, exactly 65536. In the second it reaches 0x8001
    // + 0x8000 = 0x10001, one byte more, so a new group starts. In the last row the second copy
    // lowers the start from 0x100 to 0 while the end stays at 0x110.
    const std::vector<GroupCase> cases{
        {"a source span of exactly 65536 bytes joins", 65536,
         {{0, 0, 0x8000}, {0x8000, 0x8000, 0x8000}},
         {{0, 2, 0, 0x10000, 0, 0x10000}}},
        {"a source span of 65537 starts a group though the target follows directly", 65536,
         {{0, 0, 0x8000}, {0x8001, 0x8000, 0x8000}},
         {{0, 1, 0, 0x8000, 0, 0x8000}, {1, 1, 0x8001, 0x10001, 0x8000, 0x10000}}},
        {"the target span counts as well", 65536,
         {{0, 0, 16}, {16, 0x20000, 16}},
         {{0, 1, 0, 16, 0, 16}, {1, 1, 16, 32, 0x20000, 0x20010}}},
        {"limit 0: one copy per group, the first never compared", 0,
         {{0, 0, 4}, {4, 4, 4}, {8, 8, 0x20000}},
         {{0, 1, 0, 4, 0, 4}, {1, 1, 4, 8, 4, 8}, {2, 1, 8, 0x20008, 8, 0x20008}}},
        {"a copy below the group's start widens it downwards", 65536,
         {{0x100, 0x100, 16}, {0, 0, 16}, {0x200, 0x40000, 4}},
         {{0, 2, 0, 0x110, 0, 0x110}, {2, 1, 0x200, 0x204, 0x40000, 0x40004}}},
    };
    // Shared by all cases without being cleared here, so GroupCopies has to replace the old
    // contents rather than append to them.
    std::vector<CopyGroup> groups;
    for (const GroupCase& c : cases) {
        Vulkan::GroupCopies(c.copies, c.limit, groups);
        EXPECT_EQ(groups, c.groups) << c.name;
    }
}

// Records what the replacement asks for, as text, into the services' call list.
class FakeRecorder final : public Vulkan::CopyShaderRecorder {
public:
    // Keeps a reference to the caller's list, which must outlive the recorder. Sharing the list is
    // what puts recorder and service calls into one sequence.
    explicit FakeRecorder(std::vector<std::string>& calls) : calls(calls) {}
    void CopyBuffer(const Vulkan::BoundBuffer&, const Vulkan::BoundBuffer&,
                    std::span<const vk::BufferCopy> copies) override {
        // The colon after the count matters: Recorded() cuts the text there, so tests can compare
        // the number of copies without their offsets.
        std::string text = fmt::format("copy {}:", copies.size());
        for (const vk::BufferCopy& copy : copies) {
            text += fmt::format(" {:#x}->{:#x}+{}", copy.srcOffset, copy.dstOffset, copy.size);
        }
        calls.push_back(text);
    }
    // The tests' checks that offsets are multiples of 64 depend on this value.
    uint64_t StorageAlignment() const override { return 64; }
    void BeforeMultiCopy() override { calls.push_back("end rendering"); }
    void FlushBarriers() override { calls.push_back("flush"); }
    void RecordMultiCopy(Vulkan::MultiCopyCommand command) override {
        calls.push_back(fmt::format("shader {} regions", command.region_count));
        // Kept besides the text so that a test can follow the command's offsets into the stream
        // data.
        commands.push_back(command);
    }
    std::vector<Vulkan::MultiCopyCommand> commands;

private:
    std::vector<std::string>& calls;
};

constexpr uint64_t kCommands = 0x10000;
constexpr uint64_t kSource = 0x20000;
constexpr uint64_t kTarget = 0x40000;

class CopyShaderReplacement : public testing::Test {
protected:
    CopyShaderReplacement() {
        services.arena = std::vector<uint8_t>(0x60000);
        info.pgm_hash = Vulkan::kCopyShaderProgramHash;
        SetStride(4);
    }
    // The order is fixed: commands, source, target. Tests replace buffers[0] to move the commands.
    // A command is three 32-bit values, hence 12 bytes, while `stride` is the size of a copied
    // element and turns the indices of a command into byte offsets.
    void SetStride(uint32_t stride) {
        info.buffers.clear();
        for (const auto& [base, element] : {std::pair{kCommands, 12u}, {kSource, stride},
                                           {kTarget, stride}}) {
            Shader::BufferBinding binding;
            binding.sharp_dwords = Sharp(base, element, 64);
            info.buffers.push_back(binding);
        }
    }
    // Target index, source index, element count minus 1, at the command buffer's start.
    void WriteCommands(const std::vector<std::array<uint32_t, 3>>& commands,
                       uint64_t at = kCommands) {
        // Subtracting the arena's base turns the guest address into an index into the arena.
        // Commands written earlier beyond the new ones stay in place.
        std::memcpy(services.arena.data() + (at - services.arena_base), commands.data(),
                    commands.size() * 12);
    }
    // Each thread group stands for one command, so `groups` is the number of commands to carry
    // out. A true result means the dispatch has been dealt with, even if nothing was copied; false
    // leaves it to be dispatched normally.
    bool Run(uint32_t groups, uint64_t mask = 0) {
        return Vulkan::ExecuteCopyShaderHLE(info, groups, services, recorder, mask);
    }
    // The recorder's calls only.
    std::vector<std::string> Recorded() const {
        std::vector<std::string> out;
        for (const std::string& call : services.calls) {
            if (call.starts_with("copy") || call.starts_with("shader")) {
                // A shader entry has no colon, so find() returns npos and substr keeps the whole
                // text.
                out.push_back(call.substr(0, call.find(':')));
            }
        }
        return out;
    }

    FakeBindingServices services;
    // Must be declared after `services`, because members are initialised in declaration order and
    // this one binds to the list inside it.
    FakeRecorder recorder{services.calls};
    Shader::Info info;
};

// Eight adjacent copies of `elements` elements each, the k-th from source k×16 to target k×8.
std::vector<std::array<uint32_t, 3>> EightCopies(uint32_t elements) {
    std::vector<std::array<uint32_t, 3>> commands;
    for (uint32_t k = 0; k < 8; ++k) {
        // The third value is the count minus 1, so `elements` must be at least 1: 0 would wrap to
        // 0xFFFFFFFF.
        commands.push_back({k * 8, k * 16, elements - 1});
    }
    return commands;
}

TEST_F(CopyShaderReplacement, ChoosesBetweenBufferCopiesAndTheShader) {
    struct Case {
        const char* name;
        uint32_t stride;
        std::vector<std::array<uint32_t, 3>> commands;
        uint64_t mask;
        std::vector<std::string> recorded;
    };
    // Run with a stride of 1, where offsets k×16 and k×8 and the size of 4 bytes are all whole
    // dwords. Only the sixth copy, 3 bytes long, cannot be expressed in the shader's dword
    // regions.
    auto odd = EightCopies(4);
    odd[5][2] = 2; // 3 one-byte elements
    const auto eight = EightCopies(2);
    // The same copies less the last, so that only the count separates this case from the one that
    // uses the shader.
    const std::vector<std::array<uint32_t, 3>> seven(eight.begin(), eight.begin() + 7);
    // In the 64 KiB case, source index 0x4000 at stride 4 is byte 0x10000, so a joint span would
    // be 65540 bytes, above 65536. In the wrapping case, 0xFFFFFFFF + 1 is 0 in 32 bits: that copy
    // vanishes and only the second is recorded.
    const std::vector<Case> cases{
        {"7 copies go to CopyBuffer", 4, seven, 0, {"copy 7"}},
        {"8 aligned copies: one dispatch of 8 groups", 4, eight, 0, {"shader 8 regions"}},
        {"one odd size sends the group to CopyBuffer", 1, odd, 0, {"copy 8"}},
        {"mask bit 43 keeps the group on CopyBuffer", 4, eight, 1ull << 43, {"copy 8"}},
        {"copies 64 KiB apart form two groups", 4, {{0, 0, 0}, {0, 0x4000, 0}}, 0,
         {"copy 1", "copy 1"}},
        {"an element count of 2^32 wraps to nothing", 4, {{0, 0, 0xFFFFFFFF}, {1, 1, 0}}, 0,
         {"copy 1"}},
    };
    for (const Case& c : cases) {
        services.calls.clear();
        SetStride(c.stride);
        WriteCommands(c.commands);
        // The group count has to match the list just written, since a shorter list leaves commands
        // of the previous case behind it in the arena.
        EXPECT_TRUE(Run(static_cast<uint32_t>(c.commands.size()), c.mask)) << c.name;
        EXPECT_EQ(Recorded(), c.recorded) << c.name;
    }
}

TEST_F(CopyShaderReplacement, ObtainsBothRangesAndCopiesWithinThem) {
    // Count field 0 copies one element; the group's lowest offsets are its ranges' starts.
    WriteCommands({{3, 5, 0}, {10, 9, 1}});
    ASSERT_TRUE(Run(2));
    EXPECT_EQ(services.write_tag, 3u);
    const uint64_t source_start = kSource + 5 * 4, target_start = kTarget + 3 * 4;
    // The whole list is compared, so this also fixes the order, source before target before copy,
    // and that a buffer copy causes no flush through the recorder. The source covers elements 5 to
    // 10, 24 bytes, and the target elements 3 to 11, 36 bytes.
    EXPECT_THAT(services.calls,
                testing::ElementsAre(
                    fmt::format("obtain {:#x}+{:#x}", source_start, 11 * 4 - 5 * 4),
                    fmt::format("obtain {:#x}+{:#x} written", target_start, 12 * 4 - 3 * 4),
                    fmt::format("copy 2: {:#x}->{:#x}+4 {:#x}->{:#x}+8",
                                source_start - 0x10000, target_start - 0x10000,
                                kSource + 36 - 0x10000, kTarget + 40 - 0x10000)));
}

TEST_F(CopyShaderReplacement, TheShaderRegionsRebuildEveryCopy) {
    WriteCommands(EightCopies(3));
    ASSERT_TRUE(Run(8));
    ASSERT_EQ(recorder.commands.size(), 1u);
    const Vulkan::MultiCopyCommand& command = recorder.commands[0];
    // Both ranges start at an offset aligned to the device's storage alignment.
    EXPECT_EQ(command.source_offset % 64, 0u);
    EXPECT_EQ(command.target_offset % 64, 0u);
    EXPECT_EQ(command.regions_range, 8u * 16);
    // Eight regions of four dwords: source index, target index, length in dwords, and a zero. The
    // indices count dwords from the bound offsets, not from the start of the buffer.
    std::vector<uint32_t> regions(32);
    std::memcpy(regions.data(), services.stream.data() + command.regions_offset, 8 * 16);
    const uint64_t source_in_buffer = kSource - 0x10000, target_in_buffer = kTarget - 0x10000;
    // For k = 1 the source must come out 64 bytes and the target 32 bytes past their bases,
    // whatever the aligned offsets are, because offset and index are checked as a sum.
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(command.source_offset + regions[k * 4] * 4, source_in_buffer + k * 16 * 4);
        EXPECT_EQ(command.target_offset + regions[k * 4 + 1] * 4, target_in_buffer + k * 8 * 4);
        EXPECT_EQ(regions[k * 4 + 2], 3u);
        EXPECT_EQ(regions[k * 4 + 3], 0u);
    }
    // The bound ranges must reach the end of the last copy, 460 bytes into the source and 236 into
    // the target. They may be larger, hence no exact comparison.
    EXPECT_GE(command.source_offset + command.source_range, source_in_buffer + (7 * 16 + 3) * 4);
    EXPECT_GE(command.target_offset + command.target_range, target_in_buffer + (7 * 8 + 3) * 4);
    // In Vulkan's flag values, the source is tracked as a compute shader read and the target as a
    // compute shader write.
    EXPECT_THAT(services.CallsStarting("track"),
                testing::ElementsAre(
                    fmt::format("track 176 {:#x}+{:#x} stage 0x800 access 0x20",
                                command.source_offset, command.source_range),
                    fmt::format("track 176 {:#x}+{:#x} stage 0x800 access 0x40",
                                command.target_offset, command.target_range)));
    // A pending access on either range flushes before the dispatch is recorded.
    services.calls.clear();
    services.pending = true;
    // This run appends to recorder.commands, which may move its elements, so `command` must not be
    // used from here on.
    ASSERT_TRUE(Run(8));
    EXPECT_THAT(Recorded(), testing::ElementsAre("shader 8 regions"));
    // A call that is absent yields the list's size, so a missing flush makes the comparison below
    // fail instead of passing unnoticed.
    const auto at = [&](const char* call) {
        return std::ranges::find(services.calls, call) - services.calls.begin();
    };
    EXPECT_LT(at("flush"), at("shader 8 regions"));
}

TEST_F(CopyShaderReplacement, WhatIsNotCarriedOut) {
    TestSupport::GpuLogCapture log{"error"};
    // No thread groups: true, and nothing is read or recorded.
    EXPECT_TRUE(Run(0));
    EXPECT_TRUE(services.calls.empty());
    // Another program is dispatched as it is.
    info.pgm_hash = 0x1234;
    EXPECT_FALSE(Run(4));
    // A program of the same hash without its three buffers as well, with a line.
    info.pgm_hash = Vulkan::kCopyShaderProgramHash;
    info.buffers.clear();
    EXPECT_FALSE(Run(4));
    EXPECT_TRUE(services.calls.empty());
    // The capture spans the whole test, so the single line also shows that the empty dispatch and
    // the other program logged no error.
    EXPECT_EQ(log.Take().size(), 1u);
}

TEST_F(CopyShaderReplacement, CommandsPastMappedMemoryAreDropped) {
    TestSupport::GpuLogCapture log{"error"};
    // Three whole commands before the arena's end, the fourth cut by it.
    const uint64_t at = services.ArenaEnd() - 3 * 12 - 4;
    info.buffers[0].sharp_dwords = Sharp(at, 12, 8);
    WriteCommands({{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}, at);
    EXPECT_TRUE(Run(5));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"copy 3"}));
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    // 40 bytes remain before the arena's end, which hold 40 / 12 = 3 whole commands, so 2 of the 5
    // are dropped.
    EXPECT_THAT(lines[0].message, testing::HasSubstr("2 of 5 copy commands"));
    // Commands at address 0 are never read.
    services.calls.clear();
    info.buffers[0].sharp_dwords = Sharp(0, 12, 8);
    // Still true: unreadable commands end in one error line, not in the original dispatch.
    EXPECT_TRUE(Run(2));
    EXPECT_TRUE(services.calls.empty());
    EXPECT_EQ(log.Take().size(), 1u);
}

// Copies whose source or target range leaves mapped guest memory are dropped, one line each;
// the others are still carried out.
TEST_F(CopyShaderReplacement, CopiesOutsideMappedMemoryAreDroppedWithALineEach) {
    TestSupport::GpuLogCapture log{"error"};
    // The number of elements from the target's base to the arena's end. Index past_target - 1 is
    // thus the last mapped element, and a copy of two elements from there runs 4 bytes over. The
    // same holds for past_source.
    const uint32_t past_target = static_cast<uint32_t>((services.ArenaEnd() - kTarget) / 4);
    const uint32_t past_source = static_cast<uint32_t>((services.ArenaEnd() - kSource) / 4);
    // The target, then the source, of the second and third copy ends one element past the end.
    WriteCommands({{0, 0, 0}, {past_target - 1, 0, 1}, {4, past_source - 1, 1}, {8, 8, 0}});
    EXPECT_TRUE(Run(4));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"copy 2"})); // the two kept, as one group
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 2u);
    // Lines follow command order. The reported address is where the offending range starts, one
    // 4-byte element before the end.
    EXPECT_THAT(lines[0].message,
                testing::HasSubstr(fmt::format("to {:#x} leaves mapped", services.ArenaEnd() - 4)));
    EXPECT_THAT(lines[1].message, testing::HasSubstr(fmt::format(
                                      "from {:#x} to", services.ArenaEnd() - 4)));
}

TEST(CopyShaderModule, PassesSpirvVal) {
    EXPECT_TRUE(SpirvTestTools::SpirvValid(Vulkan::CopyShaderSpirv(), "vulkan1.3"));
}

// Binding services over real buffers: the stream buffer is a host-visible buffer of its own and
// the access tracking is the runtime's.
class GpuCopyServices final : public Vulkan::BindingServices {
public:
    // Both references must outlive the services; nothing here is owned.
    GpuCopyServices(Vulkan::Runtime& runtime, VideoCore::Buffer& stream)
        : runtime(runtime), stream(stream) {}
    // The guest-side calls are inert stubs: the test gives MultiCopy buffers that are already
    // bound, so only streaming and access tracking need to work.
    uint64_t ClampToMapped(uint64_t, uint64_t) override { return 0; }
    Vulkan::BoundBuffer ObtainBuffer(uint64_t, uint32_t, bool, bool) override { return {}; }
    bool HasPendingBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                                bool written) override {
        return runtime.HasPendingBufferAccess(buffer, offset, size, written);
    }
    void TrackBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                           uint64_t stage, uint64_t access) override {
        runtime.TrackBufferAccess(buffer, offset, size, stage, access);
    }
    void InvalidateMemoryFromGPU(uint64_t, uint64_t) override {}
    void EndImageDrawUse(uint32_t) override {}
    Vulkan::BoundBuffer StreamBytes(const void* data, uint64_t size, uint64_t alignment) override {
        // Rounds up to the next multiple: with 20 bytes used and an alignment of 16, (20 + 15) /
        // 16 × 16 = 32. The position never goes back, so data of earlier dispatches stays intact
        // until the GPU has read it, but everything streamed in a test must fit in the buffer.
        used = (used + alignment - 1) / alignment * alignment;
        std::memcpy(stream.MappedData().data() + used, data, size);
        stream.Flush(used, size);
        // Takes the offset before `used` advances, so it points at the start of the bytes just
        // written.
        const Vulkan::BoundBuffer bound{&stream, stream.Handle(), used};
        used += size;
        return bound;
    }
    Vulkan::OwnedBuffer GetOwnedBuffer(Vulkan::OwnedBufferKind) override { return {}; }
    bool IsMapped(uint64_t, uint64_t) override { return false; }
    bool ReadGuest(uint64_t, void*, uint64_t) override { return false; }
    uint32_t CaptureState() override { return 0; }
    void CaptureBuffer(uint64_t, uint32_t, uint64_t, const void*, uint64_t) override {}
    std::array<uint32_t, 4> ReadBufferSharp(const Shader::BufferBinding& binding,
                                            const Shader::Info&) override {
        return binding.sharp_dwords;
    }
    void SetBufferWriteTag(uint64_t) override {}

private:
    Vulkan::Runtime& runtime;
    VideoCore::Buffer& stream;
    uint64_t used = 0;
};

class CopyShaderGpu : public VulkanTest::RuntimeTest {};

TEST_F(CopyShaderGpu, CopiesHundredsOfRegionsExactly) {
    constexpr uint64_t kBytes = 0x40000;
    const auto source = MakeBuffer(kBytes);
    const auto target = MakeBuffer(kBytes);
    const auto regions = MakeBuffer(0x10000);
    FillPattern(*source);
    // A known filler makes any stray write into the gaps between targets visible.
    std::memset(target->MappedData().data(), 0xEE, kBytes);
    target->Flush(0, VK_WHOLE_SIZE);

    // Sizes from 1 to 300 dwords (several passes of 64 invocations), sources anywhere, targets
    // one after another with gaps that must keep their bytes; buffers start past an unaligned
    // offset so that the aligned binding starts below the first copy.
    std::mt19937 random{88};
    std::vector<vk::BufferCopy> copies;
    uint64_t next_target = 0x104;
    for (uint32_t i = 0; i < 320; ++i) {
        const uint64_t size = 4 * (1 + random() % 300);
        // Keeps the source inside the buffer. For 1200 bytes the largest draw is 65226, which
        // gives offset 260940 and an end at 262140, 4 bytes short of kBytes.
        const uint64_t from = 0x24 + 4 * (random() % ((kBytes - 0x24 - size) / 4));
        copies.push_back({from, next_target, size});
        next_target += size + 4 * (random() % 3);
    }
    // Not guaranteed by the ranges alone: 320 copies of up to 1200 bytes with gaps of up to 8
    // could need 386560 bytes. Changing the seed or the count can trip this.
    ASSERT_LT(next_target, kBytes);
    // Starts from the target's present bytes, so the gaps are expected to keep their filler.
    std::vector<uint8_t> expected(target->MappedData().begin(), target->MappedData().end());
    for (const vk::BufferCopy& copy : copies) {
        std::memcpy(expected.data() + copy.dstOffset, source->MappedData().data() + copy.srcOffset,
                    copy.size);
    }

    GpuCopyServices services{*runtime, *regions};
    Vulkan::RuntimeCopyShaderRecorder recorder{*instance, *scheduler, *runtime};
    const Vulkan::BoundBuffer from{source.get(), source->Handle(), 0};
    const Vulkan::BoundBuffer to{target.get(), target->Handle(), 0};
    // Two dispatches: the second's target range overlaps nothing of the first's but its source
    // reads what the first wrote, which the tracking must order.
    const size_t half = copies.size() / 2;
    Vulkan::MultiCopy(services, recorder, from, to, std::span(copies).first(half));
    std::vector<vk::BufferCopy> chained;
    // Copies the first eight targets on to space past all the others. Their data exists only once
    // the first dispatch has written it, so a missing barrier can show up as wrong bytes.
    for (uint32_t i = 0; i < 8; ++i) {
        const vk::BufferCopy& written = copies[i];
        chained.push_back({written.dstOffset, next_target, written.size});
        next_target += written.size;
    }
    ASSERT_LT(next_target, kBytes);
    for (const vk::BufferCopy& copy : chained) {
        // Applied after all the plain copies, although the GPU runs the chained ones between the
        // two halves. The result is the same because no target of the second half overlaps a
        // chained source or target.
        std::memcpy(expected.data() + copy.dstOffset, expected.data() + copy.srcOffset, copy.size);
    }
    Vulkan::MultiCopy(services, recorder, to, to, chained);
    Vulkan::MultiCopy(services, recorder, from, to, std::span(copies).subspan(half));
    FinishForHost(vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite);
    // Has to follow the wait for the GPU, so that the host reads the device's writes and not stale
    // cached bytes.
    target->Invalidate(0, VK_WHOLE_SIZE);
    const std::span<const uint8_t> got = target->MappedData();
    size_t mismatches = 0;
    for (size_t i = 0; i < kBytes; ++i) {
        // The counter goes up for every differing byte, but only the first eight are printed, so a
        // badly wrong copy does not flood the output.
        if (got[i] != expected[i] && ++mismatches <= 8) {
            ADD_FAILURE() << fmt::format("byte {:#x}: {:#04x}, expected {:#04x}", i, got[i],
                                         expected[i]);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
