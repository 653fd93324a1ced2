// A stage's buffer resources bound by kind against a fake buffer cache over a small mapped
// arena, with the accesses the draw then reports: alignment and push offsets, clamping,
// written buffers, program-owned buffers, LDS scratch, clip planes, constant-ring copies, the
// frame capture's records, full per-draw lists and an unknown kind.
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "tests/rasterizer/fake_binding_services.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"

namespace buffer_bindings_test {
namespace {

using namespace BindingFakes;
using Shader::BufferKind;

// Start of the mapped arena, which the expected clamps show ending at 0x11000: a 64-byte buffer at
// 0x10FF0 keeps only its first 16 bytes. The low 16 bits are zero, so a test can take the low half
// of an address as its offset in the arena.
constexpr uint64_t kBase = 0x10000;
constexpr uint64_t kStageHash = 0xABC;
// Prints as 119 in the expected bindings, because Info writes buffer handles in decimal.
constexpr uint64_t kRing = 0x77;

// One stage together with the draw state that binding reads and advances. A test fills in the
// inputs, calls Bind, then checks the descriptors, the push data and the list of service calls.
// The counters deliberately start above zero, so a binding that ignored them would land in the
// wrong slot.
struct Fixture {
    FakeBindingServices services;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    Shader::Info stage;
    std::vector<uint32_t> user_data;
    std::vector<std::array<uint32_t, 4>> prepared;
    std::vector<Vulkan::ConstantUpload> uploads;
    std::vector<Vulkan::ConstantRingStage> ring_stages;
    // Built anew in Bind from the fields around it, so a case sets uploads and whole_ring and
    // leaves this alone.
    Vulkan::ConstantRingView ring;
    bool use_ring = false;
    bool windows = false;
    // The longest range one descriptor may cover. At 0, a guest buffer is bound by its own range
    // even when windows are on.
    uint64_t window_range = 0;
    // Bytes to bind when a copy binds the ring whole; 0 makes each copy bind just its own range.
    uint64_t whole_ring = 0;
    Vulkan::BufferBindingRegs binding_regs;
    Vulkan::DrawBindings draw;
    // The first buffer therefore gets descriptor binding 3 and push-data index 1, and its write
    // goes to writes[2] through write_index below.
    Shader::Backend::Bindings bindings{.unified = 3, .buffer = 1, .user_data = 0};
    Shader::PushData push{};
    std::array<vk::WriteDescriptorSet, 8> writes{};
    uint32_t write_index = 2;
    uint64_t alignment = 4;
    bool is_compute = false;

    Fixture() {
        // With every register zero, all clip planes are off and a case needs to set only the
        // registers it is about.
        regs->reg_array.fill(0);
        stage.pgm_hash = kStageHash;
        // A borrowed pointer: the fixture keeps ownership of the registers, which live on the heap
        // for as long as it does.
        binding_regs.regs = regs.get();
        // A marker that no case expects as a real offset, so a byte left alone can be told from
        // one written as 0.
        push.buf_offsets.fill(0xEE);
    }
    // Appends a resource and hands it back for further flags. Use the reference before the next
    // Add, since growing the list may move its entries.
    Shader::BufferBinding& Add(BufferKind kind, std::array<uint32_t, 4> sharp = {}) {
        Shader::BufferBinding& b = stage.buffers.emplace_back();
        b.buffer_kind = kind;
        b.sharp_dwords = sharp;
        return b;
    }
    // Collects the fields into the binder's inputs and binds the stage once. The draw, the
    // counters and the push data are passed on and advanced, so a second call continues where the
    // first stopped. False means that the stage did not fit and the draw is to be dropped.
    bool Bind() {
        ring_stages = {{&stage, uploads}};
        ring = {FakeHandle<vk::Buffer>(kRing), nullptr, ring_stages, whole_ring};
        // Uploads reach the binder only when use_ring is set; otherwise it gets a null ring and
        // looks every buffer up in the cache.
        const Vulkan::StageBufferInputs inputs{prepared, user_data, use_ring ? &ring : nullptr,
                                               windows, window_range};
        return Vulkan::BindBuffers(stage, inputs, binding_regs, alignment, services, draw,
                                   bindings, push, writes, write_index);
    }
    // Writes a descriptor as handle, offset and range, with the handle and range in decimal and
    // the offset in hex. Handle 176 at offset 256 with 68 bytes gives "176+0x100:68";
    // VK_WHOLE_SIZE is spelled "whole" instead of a huge number.
    std::string Info(uint32_t i) const {
        const vk::DescriptorBufferInfo& info = draw.buffer_infos[i];
        const std::string range =
            info.range == VK_WHOLE_SIZE ? "whole" : std::to_string(info.range);
        return fmt::format("{}+{:#x}:{}", reinterpret_cast<uint64_t>(
                                              static_cast<VkBuffer>(info.buffer)),
                           info.offset, range);
    }
};

// A plain copy of a captured line with a defaulted comparison, so that whole logs can be compared
// in one expectation.
struct LogLine {
    std::string log_class;
    GpuLogLevel level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};
// Converts the captured lines in order. Its callers keep a GpuLogCapture alive from before the
// binding until after this call.
std::vector<LogLine> TakeLog() {
    std::vector<LogLine> out;
    for (const auto& line : TestSupport::GpuLogCapture::Take()) {
        out.push_back({line.log_class, line.level, line.message});
    }
    return out;
}

TEST(BufferBindings, ByKind) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::string info;
        // The push-data offset of the binding; none when the kind leaves it alone.
        std::optional<uint32_t> push_offset;
        // Every service call of the binding and of the accesses reported after the draw.
        std::vector<std::string> calls;
        // Compared as a whole, so an unexpected warning fails a case just as a missing one does.
        std::vector<LogLine> log;
    };
    const std::vector<Case> cases = {
        {"a buffer at 0x104 with 0x100 alignment binds at 0x100 with size + 4",
         [](Fixture& f) {
             // The offset 0x104 is rounded down to 0x100, and the 4 bytes skipped go into the push
             // data. The range grows by the same 4, 64 + 4 = 68, so the buffer's end stays
             // covered. The tracked access keeps the true range, 0x104+0x40, not the widened one.
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             f.services.offset_bias = 0x104;
             f.alignment = 0x100;
         },
         "176+0x100:68", 4,
         {"obtain 0x10000+0x40", "pending? 176 0x104+0x40",
          "track 176 0x104+0x40 stage 0x8000 access 0x20"},
         {}},
        {"a misalignment of 2 warns and binds",
         [](Fixture& f) {
             // 0x102 rounds down to 0x100, leaving 2 bytes: the range is 64 + 2 = 66 and the push
             // offset 2. The remainder is no multiple of 4, hence the warning, but the draw goes
             // on.
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             f.services.offset_bias = 0x102;
             f.alignment = 0x100;
         },
         "176+0x100:66", 2,
         {"obtain 0x10000+0x40", "pending? 176 0x102+0x40",
          "track 176 0x102+0x40 stage 0x8000 access 0x20"},
         {{"Render.Vulkan", GpuLogLevel::Warning,
           "Buffer binding in shader 0xabc isn't dword aligned"}}},
        {"a range past mapped memory binds its mapped part with one error line",
         [](Fixture& f) { f.Add(BufferKind::Guest, Sharp(kBase + 0xFF0, 16, 4)); },
         "176+0xff0:16", 0,
         {"obtain 0x10ff0+0x10", "pending? 176 0xff0+0x10",
          "track 176 0xff0+0x10 stage 0x8000 access 0x20"},
         {{"Render", GpuLogLevel::Error, "Clamped size from 64 to 16 for stage 0xabc"}}},
        {"a written, formatted buffer marks images GPU-written and is tracked read-write",
         [](Fixture& f) {
             // A write adds the step that marks images over the range, after the buffer is
             // obtained and before its pending accesses are asked for. The access becomes 0x60,
             // shader read 0x20 joined with shader write 0x40. Formatting shows up only in the
             // lookup.
             Shader::BufferBinding& b = f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             b.is_written = 1;
             b.is_formatted = 1;
             // The fake now answers that an earlier access is pending, which has to come out as
             // barrier_pending on the draw.
             f.services.pending = true;
         },
         "176+0x0:64", 0,
         {"obtain 0x10000+0x40 written formatted", "gpu wrote 0x10000+0x40",
          "pending? 176 0x0+0x40 written", "track 176 0x0+0x40 stage 0x8000 access 0x60"},
         {}},
        {"a dispatch tracks its reads at the compute stage",
         [](Fixture& f) {
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             // This flag is not an input of the binding. It goes to TrackDrawAccesses afterwards
             // and turns the stage mask from 0x8000, all graphics, into 0x800, compute.
             f.is_compute = true;
         },
         "176+0x0:64", 0,
         {"obtain 0x10000+0x40", "pending? 176 0x0+0x40",
          "track 176 0x0+0x40 stage 0x800 access 0x20"},
         {}},
        {"base 0 binds the null buffer",
         [](Fixture& f) { f.Add(BufferKind::Guest, Sharp(0, 4, 4)); }, "0+0x0:whole",
         std::nullopt, {}, {}},
        // Mended: a range clamped to nothing bound a 0-byte range, which Vulkan refuses.
        {"a V# wholly outside mapped memory binds the null buffer",
         [](Fixture& f) { f.Add(BufferKind::Guest, Sharp(0x900000, 16, 4)); }, "0+0x0:whole",
         std::nullopt, {},
         {{"Render", GpuLogLevel::Error, "Clamped size from 64 to 0 for stage 0xabc"}}},
        {"the prepared V# is used instead of the stage's",
         [](Fixture& f) {
             // The two V#s differ in place and size: 16 x 4 = 64 bytes at the base against 4 x 2 =
             // 8 bytes at +0x200. The expected 8 can thus only come from the prepared one. The
             // other cases leave the prepared list empty and fall back to the stage's own.
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             f.prepared = {Sharp(kBase + 0x200, 4, 2)};
         },
         "176+0x200:8", 0,
         {"obtain 0x10200+0x8", "pending? 176 0x200+0x8",
          "track 176 0x200+0x8 stage 0x8000 access 0x20"},
         {}},
        {"a capture reports a live guest buffer before it is bound",
         [](Fixture& f) {
             // Reaches past the mapped end on purpose: the capture has to be told the clamped 0x10
             // bytes, not the 0x40 that the V# asks for.
             f.Add(BufferKind::Guest, Sharp(kBase + 0xFF0, 16, 4));
             f.services.capture_state = 1;
         },
         "176+0xff0:16", 0,
         {"capture 0xabc 0 0x10ff0+0x10", "obtain 0x10ff0+0x10", "pending? 176 0xff0+0x10",
          "track 176 0xff0+0x10 stage 0x8000 access 0x20"},
         {{"Render", GpuLogLevel::Error, "Clamped size from 64 to 16 for stage 0xabc"}}},
        {"kind 1 copies the flattened user data into the stream buffer",
         [](Fixture& f) {
             f.Add(BufferKind::FlatUserData);
             // Three dwords make the 12 bytes that are both streamed and bound. The capture is
             // given the same 0xc bytes, with 0 in place of a guest address.
             f.user_data = {1, 2, 3};
             f.services.capture_state = 2;
         },
         "5+0x0:12", std::nullopt, {"capture 0xabc 0 0x0+0xc bytes", "stream 0xc at 0x0"}, {}},
        {"kind 2 binds the page table whole", [](Fixture& f) { f.Add(BufferKind::DmaPageTable); },
         "33+0x0:32768", std::nullopt, {}, {}},
        {"kind 3 binds the fault buffer whole and notes its use",
         [](Fixture& f) { f.Add(BufferKind::DmaFaultBuffer); }, "49+0x0:8192", std::nullopt,
         {"fault buffer used"}, {}},
        {"kind 4 binds the GDS whole, tracked as written",
         [](Fixture& f) { f.Add(BufferKind::GlobalDataShare); }, "65+0x0:65536", std::nullopt,
         {"pending? 65 0x0+0x10000", "track 65 0x0+0x10000 stage 0x8000 access 0x60"}, {}},
        {"kind 5: LDS field 4 with 2 x 3 x 1 groups is 12288 zero bytes",
         [](Fixture& f) {
             f.Add(BufferKind::SharedMemory);
             // The LDS size field begins at bit 15. All 15 bits below it are set to show that they
             // do not leak into the size. Each unit is 512 bytes per group, so 4 x 512 x (2 x 3 x
             // 1) = 12288, or 0x3000.
             f.binding_regs.compute_pgm_rsrc2 = (4u << 15) | 0x7FFF;
             f.binding_regs.compute_groups = {2, 3, 1};
             f.alignment = 0x40;
         },
         "5+0x0:12288", std::nullopt, {"stream 0x3000 at 0x0"}, {}},
        {"kind 5 without LDS binds the null buffer",
         [](Fixture& f) {
             f.Add(BufferKind::SharedMemory);
             // Group counts alone ask for no memory: with no LDS size set the product is zero, and
             // an empty range is replaced by the null buffer.
             f.binding_regs.compute_groups = {2, 3, 1};
         },
         "0+0x0:whole", std::nullopt, {}, {}},
        {"kind 6 with every clip plane off binds the null buffer",
         [](Fixture& f) {
             f.Add(BufferKind::UserClipPlanes);
             // Bits 0 to 5 switch the six planes on. This value sets bits 6 to 15 and leaves those
             // six clear, so bits outside the mask must not count as a plane.
             f.regs->reg_array[0xA204] = 0xFFC0;
         },
         "0+0x0:whole", std::nullopt, {}, {}},
        {"kind 6 with plane 3 on copies the 96 bytes of planes",
         [](Fixture& f) {
             f.Add(BufferKind::UserClipPlanes);
             // One enabled plane is enough to copy all six: 6 planes x 4 floats x 4 bytes = 96.
             // Their places in the buffer then do not depend on which are on.
             f.regs->reg_array[0xA204] = 1u << 3;
         },
         "5+0x0:96", std::nullopt, {"stream 0x60 at 0x0"}, {}},
        {"a constant-ring copy is bound instead, without a lookup, at push offset 0",
         [](Fixture& f) {
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             // The copy is shorter than the V#, 48 bytes against 64, so the bound range shows
             // which length was used. The capture is told the guest address with the copy's
             // length, 0x30. Nothing is obtained, asked or tracked for the ring.
             f.uploads = {{.index = 0, .length = 48, .ring_offset = 0x200, .guest_address = kBase}};
             f.use_ring = true;
             f.services.capture_state = 1;
         },
         "119+0x200:48", 0, {"capture 0xabc 0 0x10000+0x30"}, {}},
        {"an empty ring copy is no copy: the buffer is bound from guest memory",
         [](Fixture& f) {
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             // Only the length marks this entry as empty; its index matches and its offset is
             // valid. Binding it as it stands would give a zero-byte range.
             f.uploads = {{.index = 0, .length = 0, .ring_offset = 0x200, .guest_address = kBase}};
             f.use_ring = true;
         },
         "176+0x0:64", 0,
         {"obtain 0x10000+0x40", "pending? 176 0x0+0x40",
          "track 176 0x0+0x40 stage 0x8000 access 0x20"},
         {}},
        {"the ring lists another resource: this one is bound from guest memory",
         [](Fixture& f) {
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             // The stage's only buffer has index 0, so an entry for index 1 must not be taken for
             // it.
             f.uploads = {{.index = 1, .length = 48, .ring_offset = 0x200, .guest_address = kBase}};
             f.use_ring = true;
         },
         "176+0x0:64", 0,
         {"obtain 0x10000+0x40", "pending? 176 0x0+0x40",
          "track 176 0x0+0x40 stage 0x8000 access 0x20"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened before the fixture is used so that warnings from the binding are caught, and made
        // per case so that each starts with its own capture.
        TestSupport::GpuLogCapture log{"warning"};
        Fixture f;
        // Gives the first plane registers values other than zero. This test checks only the size
        // and place of the copy; StreamedBytes checks the contents.
        for (uint32_t w = 0; w < 6; ++w) {
            f.regs->reg_array[0xA16F + w] = 0x1000 + w;
        }
        c.setup(f);
        ASSERT_TRUE(f.Bind());
        ASSERT_EQ(f.draw.buffer_info_count, 1u);
        EXPECT_EQ(f.Info(0), c.info);
        // Index 2 is where write_index started. The write holds a pointer into draw.buffer_infos,
        // so the draw must stay in place until its descriptors are used.
        const vk::WriteDescriptorSet& write = f.writes[2];
        EXPECT_EQ(write.dstBinding, 3u);
        EXPECT_EQ(write.descriptorCount, 1u);
        EXPECT_EQ(write.descriptorType, vk::DescriptorType::eStorageBuffer);
        EXPECT_EQ(write.pBufferInfo, &f.draw.buffer_infos[0]);
        EXPECT_EQ(f.write_index, 3u);
        EXPECT_EQ(f.bindings.unified, 4u);
        EXPECT_EQ(f.bindings.buffer, 2u);
        // Index 1 is the starting buffer counter. A kind that uses no offset must leave the marker
        // 0xEE there, but the counter moves on all the same.
        EXPECT_EQ(f.push.buf_offsets[1], c.push_offset.value_or(0xEE));
        EXPECT_EQ(f.draw.barrier_pending, f.services.pending);
        // Runs before the calls are compared, because the expected lists end with the "track"
        // lines that it adds. It also has to empty the access list and clear the barrier flag for
        // the next draw.
        Vulkan::TrackDrawAccesses(f.draw, f.is_compute, f.services);
        EXPECT_EQ(f.services.calls, c.calls);
        EXPECT_EQ(TakeLog(), c.log);
        EXPECT_EQ(f.draw.access_count, 0u);
        EXPECT_FALSE(f.draw.barrier_pending);
    }
}

// With buffer windows in the push data, buffers 0-15 get their offset and size there instead of
// an offset byte; a read-only copy in the constant ring then binds the whole ring, so that its
// descriptor is the same for every copy. Buffer 16 and on keep the offset bytes.
TEST(BufferBindings, PushDataWindows) {
    // 32 MiB, which the expected bindings print as 33554432. The copy's own offset then goes into
    // the window instead of the descriptor.
    constexpr uint64_t kWholeRing = 32ull << 20;
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        uint32_t buffer; // the binding's buffer index
        std::string info;
        // What the shader adds and bounds against: the distance from the start of the descriptor
        // to the buffer, and the buffer's own size. It stays empty where none is written.
        Shader::BufferWindow window;
        uint8_t offset_byte;
    };
    constexpr uint64_t kStorageRange = 128 << 20;
    // A 64-byte read-only guest buffer (or stride x 4 bytes) at `offset` in a backing buffer.
    const auto guest_at = [](Fixture& f, uint64_t offset, uint64_t backing, uint32_t stride = 4) {
        // A record has stride x 4 bytes and there are four of them: the default 4 gives 4 x 16 =
        // 64 bytes, and a stride of 16 gives 256.
        f.Add(BufferKind::Guest, Sharp(kBase, stride * 4, 4));
        f.services.offset_bias = offset;
        f.services.guest_backing = backing;
        // Any case that wants another alignment must set it after calling this helper.
        f.alignment = 0x100;
    };
    // Sets up a 48-byte copy at 0x200 for either kind. For the flattened user data the size comes
    // from this entry too, since user_data stays empty.
    const auto ring_copy = [](Fixture& f, BufferKind kind, uint64_t whole) {
        f.Add(kind, Sharp(kBase, 16, 4));
        f.uploads = {{.index = 0, .length = 48, .ring_offset = 0x200, .guest_address = kBase}};
        f.use_ring = true;
        f.whole_ring = whole;
    };
    const std::vector<Case> cases = {
        {"a ring copy binds the whole ring, its place in the window",
         [&](Fixture& f) { ring_copy(f, BufferKind::Guest, kWholeRing); }, 1,
         "119+0x0:33554432", {0x200, 48}, 0xEE},
        {"the flattened user data in the ring binds the whole ring too",
         [&](Fixture& f) { ring_copy(f, BufferKind::FlatUserData, kWholeRing); }, 1,
         "119+0x0:33554432", {0x200, 48}, 0xEE},
        {"a ring too large for one descriptor: the copy binds its own range",
         [&](Fixture& f) { ring_copy(f, BufferKind::Guest, 0); }, 1, "119+0x200:48", {0, 48},
         0xEE},
        {"buffer 15 still has a window",
         [&](Fixture& f) {
             ring_copy(f, BufferKind::Guest, kWholeRing);
             // The last index that still has a window; the next one falls back to the offset
             // bytes.
             f.bindings.buffer = 15;
         },
         15, "119+0x0:33554432", {0x200, 48}, 0xEE},
        {"buffer 16 has none: its copy binds its own range at offset byte 0",
         [&](Fixture& f) {
             ring_copy(f, BufferKind::Guest, kWholeRing);
             // Without a window there is nowhere to put 0x200, so the offset has to go back into
             // the descriptor and the offset byte is written as 0.
             f.bindings.buffer = 16;
         },
         16, "119+0x200:48", {}, 0},
        {"a guest buffer at 0x104 with 0x100 alignment: window at 4, its own size",
         [](Fixture& f) {
             f.Add(BufferKind::Guest, Sharp(kBase, 16, 4));
             f.services.offset_bias = 0x104;
             // The descriptor covers 68 bytes from 0x100, but the window starts 4 bytes in and
             // says 64, so the bytes added by rounding down stay outside the buffer's bounds.
             f.alignment = 0x100;
         },
         1, "176+0x100:68", {4, 64}, 0xEE},
        {"streamed user data: window at 0 with its size",
         [](Fixture& f) {
             f.Add(BufferKind::FlatUserData);
             f.user_data = {1, 2, 3};
         },
         1, "5+0x0:12", {0, 12}, 0xEE},
        {"a read-only guest buffer binds its whole backing where one descriptor holds it",
         [&](Fixture& f) {
             guest_at(f, 0x104, 1 << 20);
             // The 1 MiB backing fits well inside 128 MiB, so the descriptor starts at 0 and no
             // rounding is needed: the window carries the full 0x104.
             f.window_range = kStorageRange;
         },
         1, "176+0x0:1048576", {0x104, 64}, 0xEE},
        {"a backing past the range: the grid's window around the buffer",
         [&](Fixture& f) {
             guest_at(f, 0x5000104, 1ull << 32);
             // The window size is the largest power of two within 96 MiB. The buffer at 0x5000104
             // lies past the second 32 MiB step, so the window starts at 2 x 0x2000000 = 0x4000000
             // and leaves 0x1000104 as the offset inside it.
             f.window_range = 96 << 20; // windows of 64 MiB, 32 MiB apart
         },
         1, "176+0x4000000:67108864", {0x1000104, 64}, 0xEE},
        {"a range past 32 bits: windows stay 2 GiB although a descriptor holds the backing",
         [&](Fixture& f) {
             guest_at(f, 0x5000104, 3ull << 30);
             // The 3 GiB backing would fit in the descriptor, yet the range is held at 2 GiB. The
             // buffer lies below the first 1 GiB step, so its window starts at 0 and its offset is
             // unchanged.
             f.window_range = 4ull << 30; // windows of 2 GiB, 1 GiB apart
         },
         1, "176+0x0:2147483648", {0x5000104, 64}, 0xEE},
        {"the last window is cut at the backing's end",
         [&](Fixture& f) {
             guest_at(f, 0x4800000, 80 << 20);
             // The buffer is at 72 MiB and its window starts at 64 MiB. A full window would run to
             // 128 MiB, but the backing ends at 80, so 16 MiB are bound and the buffer sits 8 MiB
             // in.
             f.window_range = 64 << 20;
         },
         1, "176+0x4000000:16777216", {0x800000, 64}, 0xEE},
        {"a buffer that no window of the grid holds binds its own range",
         [&](Fixture& f) {
             guest_at(f, 0x1F0, 1 << 20, 16);
             f.alignment = 4;
             // The 256 bytes run from 0x1F0 to 0x2F0. The window at 0x180 ends at 0x280, and a
             // full-sized buffer fits a window only if both start at the same place. With an
             // alignment of 4 its own range needs no rounding, hence a window offset of 0.
             f.window_range = 0x100; // windows of 0x100, 0x80 apart
         },
         1, "176+0x1f0:256", {0, 256}, 0xEE},
        {"a grid finer than the offset alignment: the buffer binds its own range",
         [&](Fixture& f) {
             guest_at(f, 0x204, 1 << 20);
             // The steps would be 0x80 apart, and a start such as 0x80 is no multiple of the 0x100
             // alignment. The buffer is bound by itself: 0x204 rounds down to 0x200, leaving 4
             // bytes and a range of 68.
             f.window_range = 0x100;
             f.alignment = 0x100;
         },
         1, "176+0x200:68", {4, 64}, 0xEE},
        {"a written buffer keeps a binding of its own size",
         [&](Fixture& f) {
             guest_at(f, 0x104, 1 << 20);
             // The setup is otherwise that of the read-only buffer bound with its whole backing,
             // so this flag alone makes the difference.
             f.stage.buffers.back().is_written = 1;
             f.window_range = kStorageRange;
         },
         1, "176+0x100:68", {4, 64}, 0xEE},
        {"a backing of unknown size: the buffer binds its own range",
         [&](Fixture& f) {
             // A backing of 0 means that the size is not known, so there is no bound that a wider
             // descriptor could be checked against.
             guest_at(f, 0x104, 0);
             f.window_range = kStorageRange;
         },
         1, "176+0x100:68", {4, 64}, 0xEE},
        {"without windows the backing changes nothing",
         [&](Fixture& f) {
             guest_at(f, 0x104, 1 << 20);
             f.window_range = kStorageRange;
             // Setup runs after the loop has turned windows on, so this wins. The 4 bytes of
             // misalignment then go into the offset byte and the window stays empty.
             f.windows = false;
         },
         1, "176+0x100:68", {}, 4},
        {"streamed user data binds the whole stream buffer",
         [](Fixture& f) {
             f.Add(BufferKind::FlatUserData);
             f.user_data = {1, 2, 3};
             // Bytes already in the stream push the new copy to 0x40, so the window offset can be
             // told from a default of 0. The backing equals the range limit exactly, which still
             // counts as fitting.
             f.services.stream.assign(0x40, 0);
             f.services.stream_backing = kStorageRange;
             f.window_range = kStorageRange;
         },
         1, "5+0x0:134217728", {0x40, 12}, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.windows = true;
        c.setup(f);
        ASSERT_TRUE(f.Bind());
        EXPECT_EQ(f.Info(0), c.info);
        // Index 16 lies past the end of buf_windows, so an empty window is compared there instead
        // of reading beyond the array.
        const Shader::BufferWindow window =
            c.buffer < Shader::kBufferWindows ? f.push.buf_windows[c.buffer] : Shader::BufferWindow{};
        EXPECT_EQ(window.offset, c.window.offset);
        EXPECT_EQ(window.size, c.window.size);
        // For a buffer with a window this is still the marker 0xEE: the two ways of passing an
        // offset exclude each other.
        EXPECT_EQ(f.push.buf_offsets[c.buffer], c.offset_byte);
    }
}

// Checks the bytes of the three streamed kinds, and that each copy starts at the next multiple of
// the alignment.
TEST(BufferBindings, StreamedBytes) {
    Fixture f;
    f.Add(BufferKind::FlatUserData);
    f.Add(BufferKind::UserClipPlanes);
    f.Add(BufferKind::SharedMemory);
    f.user_data = {7, 8};
    f.regs->reg_array[0xA204] = 1;
    for (uint32_t w = 0; w < 24; ++w) {
        f.regs->reg_array[0xA16F + w] = 100 + w;
    }
    f.binding_regs.compute_pgm_rsrc2 = 1u << 15;
    f.binding_regs.compute_groups = {1, 1, 1};
    f.alignment = 0x40;
    // Three bytes in the stream force the first copy up to 0x40. It ends at 0x48, so the planes go
    // to 0x80; they end at 0xE0, so the LDS block goes to 0x100 and runs to 0x300.
    f.services.stream.assign(3, 0xCC);
    ASSERT_TRUE(f.Bind());
    EXPECT_EQ(f.Info(0), "5+0x40:8");
    EXPECT_EQ(f.Info(1), "5+0x80:96");
    EXPECT_EQ(f.Info(2), "5+0x100:512");
    const std::vector<uint8_t>& s = f.services.stream;
    uint32_t words[2];
    std::memcpy(words, s.data() + 0x40, 8);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[1], 8u);
    for (uint32_t w = 0; w < 24; ++w) {
        uint32_t plane;
        std::memcpy(&plane, s.data() + 0x80 + 4 * w, 4);
        EXPECT_EQ(plane, 100 + w);
    }
    // Shared memory has no source to copy, so the whole 512-byte block, one unit for one group,
    // must be written as zeros.
    EXPECT_TRUE(
        std::all_of(s.begin() + 0x100, s.begin() + 0x300, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(f.bindings.unified, 6u);
    EXPECT_EQ(f.write_index, 5u);
}

// Left open, now decided: a stage whose bindings pass the draw's lists drops the draw.
TEST(BufferBindings, FullListsDropTheDraw) {
    struct Case {
        const char* name;
        BufferKind kind;
        // Brings one list to its limit before the stage is bound, so that the single buffer added
        // is the one too many.
        std::function<void(Fixture&)> fill;
    };
    const std::vector<Case> cases = {
        {"40 buffer infos", BufferKind::DmaPageTable,
         [](Fixture& f) { f.draw.buffer_info_count = 40; }},
        {"40 tracked accesses, guest buffer", BufferKind::Guest,
         [](Fixture& f) { f.draw.access_count = 40; }},
        {"40 tracked accesses, GDS", BufferKind::GlobalDataShare,
         [](Fixture& f) { f.draw.access_count = 40; }},
        {"40 push-data offsets", BufferKind::DmaPageTable,
         [](Fixture& f) { f.bindings.buffer = 40; }},
        {"no descriptor write left", BufferKind::DmaPageTable,
         [](Fixture& f) { f.write_index = 8; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::GpuLogCapture log{"error"};
        Fixture f;
        f.Add(c.kind, Sharp(kBase, 16, 4));
        c.fill(f);
        const uint32_t infos = f.draw.buffer_info_count;
        const uint32_t accesses = f.draw.access_count;
        EXPECT_FALSE(f.Bind());
        // A refused stage must not leave part of itself behind: both counts stay as the case set
        // them, and exactly one error line is written.
        EXPECT_EQ(f.draw.buffer_info_count, infos);
        EXPECT_EQ(f.draw.access_count, accesses);
        const auto lines = TakeLog();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, GpuLogLevel::Error);
    }
    TestSupport::GpuLogCapture log{"error"};
    Vulkan::DrawBindings draw;
    for (uint32_t i = 0; i < Vulkan::kMaxDrawImages; ++i) {
        ASSERT_TRUE(Vulkan::AppendBoundImage(draw, i));
    }
    // The lists hold 64 images. The one after that is refused with an error, and the count must
    // not pass the end of the array.
    EXPECT_FALSE(Vulkan::AppendBoundImage(draw, 64));
    EXPECT_EQ(draw.image_count, 64u);
    EXPECT_EQ(TakeLog().size(), 1u);
}

TEST(BufferBindings, TrackDrawAccessesTouchesImagesAndEmpties) {
    Fixture f;
    ASSERT_TRUE(Vulkan::AppendBoundImage(f.draw, 7));
    ASSERT_TRUE(Vulkan::AppendBoundImage(f.draw, 9));
    // Set by hand, as no buffer is bound here: the flag must be cleared even when the draw has
    // only images to report.
    f.draw.barrier_pending = true;
    Vulkan::TrackDrawAccesses(f.draw, false, f.services);
    EXPECT_EQ(f.services.calls, (std::vector<std::string>{"image done 7", "image done 9"}));
    EXPECT_EQ(f.draw.image_count, 0u);
    EXPECT_FALSE(f.draw.barrier_pending);
}

// Two stages of one draw reading guest ranges: the second stage binds the first's copy only when
// it reads the very same range read-only, with the same formatting; anything else is obtained
// again, and so is every range of the next draw.
TEST(BufferBindings, StagesOfOneDrawShareAReadOnlyRange) {
    struct Case {
        const char* name;
        std::array<uint32_t, 4> first;
        std::array<uint32_t, 4> second;
        bool first_written;
        bool second_written;
        bool second_formatted;
        // Lookups over both stages together. It is also the expected number of tracked accesses,
        // since a shared range is listed once.
        uint32_t obtains;
    };
    // 16 x 4 = 64 bytes. The case with 32 x 2 covers the same 64 bytes and still shares, so what
    // counts is the byte range and not how it is split into records.
    const std::array<uint32_t, 4> record = Sharp(kBase + 0x40, 16, 4);
    const Case cases[] = {
        {"the same V#", record, record, false, false, false, 1},
        {"another address", record, Sharp(kBase + 0x80, 16, 4), false, false, false, 2},
        {"fewer records", record, Sharp(kBase + 0x40, 16, 2), false, false, false, 2},
        {"another stride over the same bytes", record, Sharp(kBase + 0x40, 32, 2), false, false,
         false, 1},
        {"the second formatted", record, record, false, false, true, 2},
        {"the second written", record, record, false, true, false, 2},
        {"the first written", record, record, true, false, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.Add(BufferKind::Guest, c.first).is_written = c.first_written;
        Shader::Info second;
        second.pgm_hash = kStageHash + 1;
        Shader::BufferBinding& b = second.buffers.emplace_back();
        b.buffer_kind = BufferKind::Guest;
        b.sharp_dwords = c.second;
        b.is_written = c.second_written;
        b.is_formatted = c.second_formatted;
        f.services.offset_bias = 0x200;
        ASSERT_TRUE(f.Bind());
        // The second stage has no prepared V#, user data, ring or windows, which leaves the draw's
        // own list as the only way to avoid a lookup.
        const Vulkan::StageBufferInputs inputs{{}, {}, nullptr, false, 0};
        // The same draw, counters and push data go in again, so this stage's descriptors follow
        // those of the first and it can see the ranges already obtained.
        ASSERT_TRUE(Vulkan::BindBuffers(second, inputs, f.binding_regs, f.alignment, f.services,
                                        f.draw, f.bindings, f.push, f.writes, f.write_index));
        EXPECT_EQ(f.services.CallsStarting("obtain ").size(), c.obtains);
        EXPECT_EQ(f.draw.access_count, c.obtains);
        // Both bindings name the bytes of their own V#.
        EXPECT_EQ(f.Info(0), "176+0x240:64");
        // Dword 2 holds the number of records and the upper half of dword 1 the stride: two
        // records of 16 make 32 bytes. The place is the low half of the address plus the bias, so
        // 0x80 gives 0x280.
        const uint64_t second_bytes = uint64_t{c.second[2]} * (c.second[1] >> 16);
        const uint64_t second_at = (c.second[0] & 0xFFFF) + 0x200;
        EXPECT_EQ(f.Info(1), fmt::format("176+{:#x}:{}", second_at, second_bytes));

        // The next draw reads guest memory again, which the game may have rewritten.
        Vulkan::TrackDrawAccesses(f.draw, false, f.services);
        // The descriptor list starts over for the new draw, and the old calls are dropped so that
        // only the lookups of this round are counted.
        f.draw.buffer_info_count = 0;
        f.services.calls.clear();
        ASSERT_TRUE(f.Bind());
        EXPECT_EQ(f.services.CallsStarting("obtain ").size(), 1u);
    }
}

// Bytes the host copied for this submission are only ever read by the GPU: binding them asks
// for no pending access and the draw tracks none, whatever the runtime would answer. They are
// still listed, so that another stage of the draw reading the same range binds the same copy.
TEST(BufferBindings, HostFilledReadsNeedNoBarrier) {
    struct Case {
        const char* name;
        bool written;
        // How the fake cache describes the buffer it returns. It must matter for reads only: a
        // written range is asked about and tracked even with this set.
        bool host_filled;
        bool second_stage;
        std::vector<std::string> calls;
        bool barrier;
    };
    const std::array<uint32_t, 4> record = Sharp(kBase + 0x40, 16, 4);
    const Case cases[] = {
        {"a read the host copied", false, true, false, {"obtain 0x10040+0x40"}, false},
        {"the same read from the cache's own buffer", false, false, false,
         {"obtain 0x10040+0x40", "pending? 176 0x40+0x40",
          "track 176 0x40+0x40 stage 0x8000 access 0x20"},
         true},
        {"a written range, which the host never fills", true, true, false,
         {"obtain 0x10040+0x40 written", "gpu wrote 0x10040+0x40",
          "pending? 176 0x40+0x40 written", "track 176 0x40+0x40 stage 0x8000 access 0x60"},
         true},
        {"a second stage reading the read the host copied", false, true, true,
         {"obtain 0x10040+0x40"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.Add(BufferKind::Guest, record).is_written = c.written;
        f.services.host_filled = c.host_filled;
        // The fake would report a pending access for whatever is asked, so a barrier flag that
        // stays false proves that the question was never put.
        f.services.pending = true;
        ASSERT_TRUE(f.Bind());
        // Binds the same range for another stage. The equal descriptors and the single "obtain" in
        // the expected calls show that the listed entry was reused, although it is not to be
        // tracked.
        if (c.second_stage) {
            Shader::Info second;
            second.pgm_hash = kStageHash + 1;
            second.buffers.emplace_back().sharp_dwords = record;
            second.buffers[0].buffer_kind = BufferKind::Guest;
            const Vulkan::StageBufferInputs inputs{{}, {}, nullptr, false, 0};
            ASSERT_TRUE(Vulkan::BindBuffers(second, inputs, f.binding_regs, f.alignment,
                                            f.services, f.draw, f.bindings, f.push, f.writes,
                                            f.write_index));
            EXPECT_EQ(f.Info(1), f.Info(0));
        }
        EXPECT_EQ(f.Info(0), "176+0x40:64");
        EXPECT_EQ(f.draw.barrier_pending, c.barrier);
        Vulkan::TrackDrawAccesses(f.draw, false, f.services);
        EXPECT_EQ(f.services.calls, c.calls);
    }
}

// Kinds run from 0 to 6, so 7 is the first unknown one. The fixture is made inside the statement
// because googletest runs that in a child process, which has to die with this message on stderr.
TEST(BufferBindingsDeathTest, UnknownKindStops) {
    EXPECT_DEATH(
        {
            Fixture f;
            f.Add(static_cast<BufferKind>(7));
            f.Bind();
        },
        "Unexpected buffer type 7");
}

} // namespace
} // namespace buffer_bindings_test
