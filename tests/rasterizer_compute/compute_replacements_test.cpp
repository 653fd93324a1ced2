// The compute replacements over fake Shader::Info records, images and metadata: which dispatches
// are skipped as metadata clears, replaced by image copies or by image clears, and what each
// leaves behind.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/rasterizer/fake_binding_services.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_compute_replacements.h"

namespace {

using BindingFakes::Sharp;
using Vulkan::ComputeDispatchShape;
using Vulkan::ReplacementImage;

// An image the fake can find by its exact start address; gpu_written decides whether a search
// limited to GPU-written images sees it.
struct FakeImage {
    uint64_t address;
    bool gpu_written;
    ReplacementImage image;
};

// Answers the replacements' queries from plain containers and logs each image operation as text,
// so a test can check both what was done and that nothing else was.
class FakeHost final : public Vulkan::ComputeReplacementHost {
public:
    // Maps a registered metadata address to its mask of layers with a clear pending. Being a key
    // is what makes an address registered, so a mask of 0 means registered with nothing pending.
    std::map<uint64_t, uint32_t> metadata;
    std::vector<FakeImage> images;
    uint64_t guest_base = 0x7000;
    std::vector<uint8_t> guest = std::vector<uint8_t>(0x100);
    std::vector<std::string> calls;

    std::array<uint32_t, 4> BufferSharp(const Shader::BufferBinding& binding,
                                        const Shader::Info&) override {
        return binding.sharp_dwords;
    }
    bool IsMetadata(uint64_t address) override { return metadata.contains(address); }
    // Sets all 32 layer bits; the index operator would also register an address that was not yet a
    // key.
    void MarkAllLayersCleared(uint64_t address) override { metadata[address] = 0xFFFFFFFF; }
    // The first match wins and the size is ignored. With gpu_written false, any image at the
    // address qualifies.
    std::optional<ReplacementImage> FindImage(uint64_t address, uint64_t,
                                              bool gpu_written) override {
        for (const FakeImage& image : images) {
            if (image.address == address && (!gpu_written || image.gpu_written)) {
                return image.image;
            }
        }
        return std::nullopt;
    }
    void CopyImage(uint32_t source, uint32_t target) override {
        calls.push_back(fmt::format("copy image {} to {}", source, target));
    }
    void ClearImage(uint32_t image, const std::array<uint32_t, 4>& value) override {
        calls.push_back(fmt::format("clear image {} with {:08x} {:08x} {:08x} {:08x}", image,
                                    value[0], value[1], value[2], value[3]));
    }
    // Fails without touching out unless the whole range lies in the guest block, 0x7000 up to but
    // not including 0x7100. For example, 16 bytes at 0x70F8 end at 0x7108 and are refused.
    bool ReadGuest(uint64_t address, void* out, uint64_t size) override {
        if (address < guest_base || address + size > guest_base + guest.size()) {
            return false;
        }
        std::memcpy(out, guest.data() + (address - guest_base), size);
        return true;
    }
};

// The buffer's size is stride times records, so 4 and 0x4000 describe 0x10000 bytes.
Shader::BufferBinding Buffer(uint64_t base, uint32_t stride, uint32_t records, bool written,
                             bool formatted = false, uint32_t data_format = 4,
                             Shader::BufferKind kind = Shader::BufferKind::Guest) {
    Shader::BufferBinding binding;
    binding.sharp_dwords = Sharp(base, stride, records, data_format);
    binding.is_written = written;
    binding.is_formatted = formatted;
    binding.buffer_kind = kind;
    return binding;
}

// The bindings keep their order in the list; the cases below rely on it when they change
// info.buffers by index.
Shader::Info ComputeInfo(uint64_t hash, std::initializer_list<Shader::BufferBinding> buffers) {
    Shader::Info info;
    info.hw_stage = Shader::HwStage::Compute;
    info.sw_stage = Shader::SwStage::Compute;
    info.pgm_hash = hash;
    for (const Shader::BufferBinding& binding : buffers) {
        info.buffers.push_back(binding);
    }
    return info;
}

constexpr uint64_t kCmask = 0x90000;

TEST(ComputeMetaClear, Table) {
    struct Case {
        const char* name;
        std::function<void(Shader::Info&)> change;
        bool skipped;
        const char* line; // null: none
    };
    // The expected line separates two kinds of refusal. A dispatch that writes metadata but reads
    // three buffers or binds GDS is reported as run; one that reads the metadata, uses XOR, writes
    // no registered address, has no buffers or is a pixel stage prints nothing.
    const std::vector<Case> cases{
        {"a registered CMASK written, two buffers read: skipped", [](Shader::Info&) {}, true,
         "Meta clear: cs 00000000000000a1 writes metadata at 0x90000 with 2 buffers read, 1 "
         "written, 0 images: skipped as a clear\n"},
        {"three buffers read: run",
         [](Shader::Info& i) { i.buffers.push_back(Buffer(0x3000, 4, 4, false)); }, false,
         "Meta clear: cs 00000000000000a1 writes metadata at 0x90000 with 3 buffers read, 1 "
         "written, 0 images: run, not a clear\n"},
        {"GDS bound: run",
         [](Shader::Info& i) {
             // This binding is flagged as written, yet the expected line still counts 1 written:
             // GDS is named separately at the end.
             i.buffers.push_back(Buffer(0, 0, 0, true, false, 4,
                                        Shader::BufferKind::GlobalDataShare));
             i.images.push_back({});
         },
         false,
         "Meta clear: cs 00000000000000a1 writes metadata at 0x90000 with 2 buffers read, 1 "
         "written, 1 images, GDS: run, not a clear\n"},
        {"reads the metadata: not a clear",
         [](Shader::Info& i) { i.buffers.push_back(Buffer(kCmask, 4, 4, false)); }, false,
         nullptr},
        {"uses XOR: not a clear", [](Shader::Info& i) { i.uses_bitwise_xor = true; }, false,
         nullptr},
        {"writes no registered address",
         [](Shader::Info& i) { i.buffers[2] = Buffer(kCmask + 0x100, 4, 4, true); }, false,
         nullptr},
        {"no buffers", [](Shader::Info& i) { i.buffers.clear(); }, false, nullptr},
        {"a pixel stage", [](Shader::Info& i) { i.hw_stage = Shader::HwStage::Pixel; }, false,
         nullptr},
    };
    for (const Case& c : cases) {
        // The cases share the hash a1 and a shader is reported once, so without this reset only
        // the first case would print.
        Vulkan::ForgetReportedMetaClears();
        FakeHost host;
        host.metadata[kCmask] = 0;
        Shader::Info info = ComputeInfo(0xA1, {Buffer(0x1000, 4, 4, false),
                                               Buffer(0x2000, 4, 4, false),
                                               Buffer(kCmask, 4, 4, true)});
        // Runs on the finished base dispatch, so a case can replace or remove its buffers; index 2
        // is the one that writes the metadata.
        c.change(info);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Vulkan::IsComputeMetaClear(info, host), c.skipped) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line ? c.line : "") << c.name;
        // A skipped clear leaves every layer's clear pending for the next pass.
        EXPECT_EQ(host.metadata[kCmask], c.skipped ? 0xFFFFFFFFu : 0u) << c.name;
    }
}

// Both calls return the same answer but a single line is printed, so having been reported does not
// change the decision.
TEST(ComputeMetaClear, EachShaderIsReportedOnce) {
    Vulkan::ForgetReportedMetaClears();
    FakeHost host;
    host.metadata[kCmask] = 0;
    const Shader::Info info = ComputeInfo(
        0xB2, {Buffer(0, 0, 0, true, false, 4, Shader::BufferKind::GlobalDataShare),
               Buffer(kCmask, 4, 4, true)});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Vulkan::IsComputeMetaClear(info, host));
    EXPECT_FALSE(Vulkan::IsComputeMetaClear(info, host));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Meta clear: cs 00000000000000b2 writes metadata at 0x90000 with 0 buffers read, 1 "
              "written, 0 images, GDS: run, not a clear\n");
}

// The two addresses are 0x100000 apart and each image takes 0x10000 bytes, so the ranges do not
// overlap.
constexpr uint64_t kImageA = 0x100000;
constexpr uint64_t kImageB = 0x200000;

// The base dispatch meets every condition for a copy, and each case with a null call breaks one of
// them.
TEST(ComputeCopyReplacement, Table) {
    struct Case {
        const char* name;
        std::function<void(Shader::Info&, ComputeDispatchShape&, FakeHost&)> change;
        const char* call; // null: not replaced
    };
    using I = Shader::Info;
    using S = ComputeDispatchShape;
    using H = FakeHost;
    const std::vector<Case> cases{
        {"0x10000-byte buffers with 256 groups: copied", [](I&, S&, H&) {},
         "copy image 1 to 2"},
        {"the written buffer first: copied the other way",
         [](I& i, S&, H&) {
             // Direction follows the written flags, not the position in the list: image 2 is now
             // the one read, so it becomes the source.
             i.buffers[0].is_written = 1;
             i.buffers[1].is_written = 0;
         },
         "copy image 2 to 1"},
        {"255 groups", [](I&, S& s, H&) { s.groups_x = 255; }, nullptr},
        {"32 threads per group", [](I&, S& s, H&) { s.threads_x = 32; }, nullptr},
        {"buffers of different sizes",
         [](I& i, S&, H&) { i.buffers[1] = Buffer(kImageB, 4, 0x3000, true, true); }, nullptr},
        {"an unformatted buffer", [](I& i, S&, H&) { i.buffers[0].is_formatted = 0; }, nullptr},
        {"both written", [](I& i, S&, H&) { i.buffers[0].is_written = 1; }, nullptr},
        {"an image bound", [](I& i, S&, H&) { i.images.push_back({}); }, nullptr},
        {"three buffers",
         [](I& i, S&, H&) { i.buffers.push_back(Buffer(0x1000, 4, 4, false)); }, nullptr},
        {"the source image holds nothing the GPU wrote",
         [](I&, S&, H& h) { h.images[0].gpu_written = false; }, nullptr},
        {"no target image", [](I&, S&, H& h) { h.images.pop_back(); }, nullptr},
        {"pitches differ", [](I&, S&, H& h) { h.images[1].image.pitch = 128; }, nullptr},
        {"block sizes differ", [](I&, S&, H& h) { h.images[1].image.bits_per_block = 64; },
         nullptr},
        {"an image larger than the buffer",
         [](I&, S&, H& h) { h.images[0].image.guest_size = 0x20000; }, nullptr},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.images = {{kImageA, true, {1, 0x10000, 64, 32, false}},
                       {kImageB, false, {2, 0x10000, 64, 32, false}}};
        // The numbers fit together: 0x4000 records of 4 bytes are 0x10000 bytes, the size of both
        // images, and 64 threads times 256 groups are 0x4000 invocations, as many as there are
        // records. With 255 groups there are 0x3FC0, 64 too few.
        Shader::Info info = ComputeInfo(0xC3, {Buffer(kImageA, 4, 0x4000, false, true),
                                               Buffer(kImageB, 4, 0x4000, true, true)});
        ComputeDispatchShape shape{64, 256};
        c.change(info, shape, host);
        EXPECT_EQ(Vulkan::ReplaceComputeCopy(info, shape, host), c.call != nullptr) << c.name;
        // The whole call list is compared, so a refused dispatch must also have left no call
        // behind.
        EXPECT_EQ(host.calls, c.call ? std::vector<std::string>{c.call}
                                     : std::vector<std::string>{})
            << c.name;
    }
}

TEST(ComputeClearReplacement, Table) {
    struct Case {
        const char* name;
        std::function<void(Shader::Info&, ComputeDispatchShape&, FakeHost&)> change;
        const char* call; // null: not replaced
    };
    using I = Shader::Info;
    using S = ComputeDispatchShape;
    using H = FakeHost;
    // The same four words that are placed in guest memory below, in the order they lie there.
    const char* kCleared = "clear image 3 with 11223344 55667788 99aabbcc ddeeff00";
    const std::vector<Case> cases{
        {"4-byte texels, 8 groups, 4 KiB: cleared", [](I&, S&, H&) {}, kCleared},
        {"a 16-byte texel format over 16 KiB",
         [](I& i, S&, H& h) {
             // 0x400 records of 16 bytes are 0x4000 bytes, and the image changes with the buffer
             // to that size and to 128 bits a texel. The dispatch keeps its 512 invocations, so
             // there are two texels for each, as in the base case: 32 bytes here, 8 bytes there.
             i.buffers[1] = Buffer(kImageB, 16, 0x400, true, true, 14);
             h.images[0].image = {3, 0x4000, 256, 128, false};
         },
         kCleared},
        {"format 7 is read as format 6",
         [](I& i, S&, H&) { i.buffers[1] = Buffer(kImageB, 4, 0x400, true, true, 7); },
         kCleared},
        {"the size does not match the groups", [](I&, S& s, H&) { s.groups_x = 9; }, nullptr},
        {"a 32-byte clear value",
         [](I& i, S&, H&) { i.buffers[0] = Buffer(0x7000, 32, 1, false); }, nullptr},
        {"a formatted value buffer", [](I& i, S&, H&) { i.buffers[0].is_formatted = 1; },
         nullptr},
        {"an unwritten target", [](I& i, S&, H&) { i.buffers[1].is_written = 0; }, nullptr},
        {"a depth image", [](I&, S&, H& h) { h.images[0].image.depth = true; }, nullptr},
        {"the image's texels are 64 bits",
         [](I&, S&, H& h) { h.images[0].image.bits_per_block = 64; }, nullptr},
        {"no image at the target", [](I&, S&, H& h) { h.images.clear(); }, nullptr},
        {"128 threads per group", [](I&, S& s, H&) { s.threads_x = 128; }, nullptr},
        {"the clear value past mapped guest memory",
         [](I& i, S&, H&) { i.buffers[0] = Buffer(0x70F8, 16, 1, false); }, nullptr},
    };
    for (const Case& c : cases) {
        TestSupport::GpuLogCapture log{"error"};
        FakeHost host;
        const std::array<uint32_t, 4> colour{0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
        // The start of this block is guest address 0x7000, where the base case's value buffer
        // points.
        std::memcpy(host.guest.data(), colour.data(), sizeof(colour));
        host.images = {{kImageB, false, {3, 0x1000, 64, 32, false}}};
        // Buffer 0 supplies the value and buffer 1 is the target, 0x400 records of 4 bytes, which
        // is the image's 0x1000. With 9 groups there would be 576 invocations for 1024 texels,
        // which does not divide evenly.
        Shader::Info info = ComputeInfo(0xD4, {Buffer(0x7000, 16, 1, false),
                                               Buffer(kImageB, 4, 0x400, true, true, 10)});
        ComputeDispatchShape shape{64, 8};
        c.change(info, shape, host);
        EXPECT_EQ(Vulkan::ReplaceComputeClear(info, shape, host), c.call != nullptr) << c.name;
        EXPECT_EQ(host.calls, c.call ? std::vector<std::string>{c.call}
                                     : std::vector<std::string>{})
            << c.name;
        // Only an unreadable clear value says anything.
        EXPECT_EQ(log.Take().size(), std::string_view(c.name).starts_with("the clear value")
                                         ? 1u
                                         : 0u)
            << c.name;
    }
}

TEST(ComputeReplacements, TheCopyIsTriedFirst) {
    // A dispatch that matches the copy and writes a registered metadata address is copied; the
    // metadata keeps its mask.
    FakeHost host;
    // Registers the address that the copy writes, with no layer pending, so any marking by the
    // metadata path would be seen.
    host.metadata[kImageB] = 0;
    host.images = {{kImageA, true, {1, 0x10000, 64, 32, false}},
                   {kImageB, false, {2, 0x10000, 64, 32, false}}};
    const Shader::Info info = ComputeInfo(0xE5, {Buffer(kImageA, 4, 0x4000, false, true),
                                                 Buffer(kImageB, 4, 0x4000, true, true)});
    EXPECT_TRUE(Vulkan::CarryOutByReplacement(info, {64, 256}, host));
    EXPECT_THAT(host.calls, testing::ElementsAre("copy image 1 to 2"));
    // MarkAllLayersCleared would have left 0xFFFFFFFF here.
    EXPECT_EQ(host.metadata[kImageB], 0u);
}

} // namespace
