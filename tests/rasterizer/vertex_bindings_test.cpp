// A draw's vertex and index buffers against a fake buffer cache over a small mapped arena: the
// merged guest ranges and the bindings cut from them, the prepared source and each condition
// that keeps it out, the index binding from the VGT registers, the vertex description text of a
// frame capture, and the recorded commands replayed after the state they came from is gone.
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer/command_log.h"
#include "tests/rasterizer/fake_binding_services.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace vertex_bindings_test {
namespace {

using namespace BindingFakes;
using Vulkan::VertexList;
using Vulkan::VertexSharp;

// Guest address where the fake arena begins. An expected buffer offset is the guest address less
// this: 0x10040 shows as 0x40.
constexpr uint64_t kBase = 0x10000;

// The location doubles as the binding number, so it also picks the buffer slot the stream lands
// in.
struct Stream {
    uint32_t location;
    VertexSharp sharp;
};

// The pipeline's fetch attributes: one attribute, binding and V# per stream.
struct FakePipeline {
    std::vector<Stream> streams;
    bool dynamic = true;
    // The step rates passed to the last Append. A resolve that keeps its layout leaves them
    // untouched.
    uint32_t step_rates_seen[2] = {};
    // How often the attributes were built.
    uint32_t appends = 0;

    // Static because the resolver calls it through a plain function pointer and gets the object
    // back through the context. It fills the three lists in step: entry i of each belongs to
    // stream i.
    static void Append(const void* context, uint32_t step_rate_0, uint32_t step_rate_1,
                       VertexList<vk::VertexInputAttributeDescription2EXT>& attributes,
                       VertexList<vk::VertexInputBindingDescription2EXT>& bindings,
                       VertexList<VertexSharp>& sharps) {
        // The context is const in the interface, but the counters below must change. The cast is
        // defined behaviour because the tests declare their pipelines as non-const objects.
        auto* self = const_cast<FakePipeline*>(static_cast<const FakePipeline*>(context));
        self->step_rates_seen[0] = step_rate_0;
        self->step_rates_seen[1] = step_rate_1;
        ++self->appends;
        for (const Stream& s : self->streams) {
            vk::VertexInputAttributeDescription2EXT attribute{};
            attribute.location = s.location;
            attribute.binding = s.location;
            // Two formats are enough: the tests need one V# format change that shows up in the
            // attribute. Data format 4 gives the float format, anything else the byte one.
            attribute.format = Vulkan::ReadVertexSharp(s.sharp).data_format == 4
                                   ? vk::Format::eR32G32B32Sfloat
                                   : vk::Format::eR8G8B8A8Unorm;
            attributes.push_back(attribute);
            vk::VertexInputBindingDescription2EXT binding{};
            binding.binding = s.location;
            binding.stride = Vulkan::ReadVertexSharp(s.sharp).stride;
            binding.inputRate = vk::VertexInputRate::eVertex;
            binding.divisor = 1;
            bindings.push_back(binding);
            sharps.push_back(s.sharp);
        }
    }
    // Hands out the V#s in the same order as Append, but without counting in appends. That lets a
    // test tell a resolve that only looked at the V#s from one that built the layout.
    static void ReadSharps(const void* context, VertexList<VertexSharp>& sharps) {
        for (const Stream& s : static_cast<const FakePipeline*>(context)->streams) {
            sharps.push_back(s.sharp);
        }
    }
    // The result points back at this pipeline, so the pipeline must outlive its use. Later edits
    // to streams show through the callbacks, while attribute_count and dynamic are fixed at the
    // time of the call.
    Vulkan::VertexPipelineInputs Inputs() const {
        return {.dynamic = dynamic,
                .attribute_count = static_cast<uint32_t>(streams.size()),
                .append = &Append,
                .context = this,
                .read_sharps = &ReadSharps};
    }
};

struct Fixture {
    FakeBindingServices services;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    Vulkan::VertexState state;
    bool barrier = false;

    // Starts from zeroed registers, so a test sets just those it depends on. A zero index type,
    // for example, means 16-bit indices.
    Fixture() { regs->reg_array.fill(0); }
    Vulkan::VertexResolveContext Context(bool device_dynamic = true) const {
        return {.regs = regs.get(), .device_dynamic = device_dynamic};
    }
    // "handle+offset:size/stride" per binding slot.
    std::vector<std::string> Slots() const {
        // Offsets print in hex, sizes and strides in decimal: "176+0x40:64/8" is handle 176,
        // offset 0x40, 64 bytes, stride 8. Slots without a live stream are listed too, with handle
        // 0.
        std::vector<std::string> out;
        for (uint32_t i = 0; i < state.buffer_count; ++i) {
            out.push_back(fmt::format("{}+{:#x}:{}/{}",
                                      reinterpret_cast<uint64_t>(
                                          static_cast<VkBuffer>(state.buffers[i])),
                                      state.offsets[i], state.sizes[i], state.strides[i]));
        }
        return out;
    }
};

TEST(VertexBindings, ResolveFromThePipeline) {
    struct Case {
        const char* name;
        std::vector<Stream> streams;
        std::vector<std::string> obtained;
        std::vector<std::string> slots;
    };
    // A stream's size is stride times records, or the record count alone when the stride is 0. In
    // the first case stream 0 covers 0x10040 to 0x10080 and stream 1 covers 0x10000 to 0x10040;
    // they touch, so one lookup of 0x80 serves both. The arena ends at 0x11000, so 0x40 bytes from
    // 0x10ff0 shrink to 0x10. In the case after that, the merged range 0x10fc0 to 0x11040 is cut
    // to 0x40 bytes, and the second stream, starting at 0x11020, has nothing left and binds null.
    const std::vector<Case> cases = {
        {"ranges that touch share one lookup, each with its own offset",
         {{0, Sharp(kBase + 0x40, 8, 8)}, {1, Sharp(kBase, 16, 4)}},
         {"obtain 0x10000+0x80"},
         {"176+0x40:64/8", "176+0x0:64/16"}},
        {"ranges that overlap merge to the larger end",
         {{0, Sharp(kBase, 16, 8)}, {1, Sharp(kBase + 0x10, 4, 4)}},
         {"obtain 0x10000+0x80"},
         {"176+0x0:128/16", "176+0x10:16/4"}},
        {"a gap keeps two lookups, in address order",
         {{0, Sharp(kBase + 0x200, 4, 4)}, {1, Sharp(kBase, 4, 4)}},
         {"obtain 0x10000+0x10", "obtain 0x10200+0x10"},
         {"176+0x200:16/4", "176+0x0:16/4"}},
        {"stride 0 with 100 records binds 100 bytes with stride 0",
         {{0, Sharp(kBase, 0, 100)}},
         {"obtain 0x10000+0x64"},
         {"176+0x0:100/0"}},
        {"base 0 binds a null buffer and keeps its slot",
         {{0, Sharp(0, 16, 4)}, {1, Sharp(kBase, 16, 4)}},
         {"obtain 0x10000+0x40"},
         {"0+0x0:0/16", "176+0x0:64/16"}},
        {"no records is not live either",
         {{0, Sharp(kBase, 16, 0)}},
         {},
         {"0+0x0:0/16"}},
        // Mended: bindings were sized by the V# past what the clamped lookup obtained.
        {"a range past mapped memory binds only its mapped part",
         {{0, Sharp(kBase + 0xFF0, 16, 4)}},
         {"obtain 0x10ff0+0x10"},
         {"176+0xff0:16/16"}},
        {"a V# whose merged range is mapped only before it binds nothing",
         {{0, Sharp(kBase + 0xFC0, 0x20, 4)}, {1, Sharp(kBase + 0x1020, 4, 4)}},
         {"obtain 0x10fc0+0x40"},
         {"176+0xfc0:64/32", "0+0x0:0/4"}},
        // Mended: binding numbers are attribute locations; entry b is binding b.
        {"locations with a gap bind at their own numbers",
         {{2, Sharp(kBase, 16, 4)}, {0, Sharp(kBase + 0x100, 8, 2)}},
         {"obtain 0x10000+0x40", "obtain 0x10100+0x10"},
         {"176+0x100:16/8", "0+0x0:0/0", "176+0x0:64/16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        FakePipeline pipeline{c.streams};
        // With no prepared block passed, the pipeline's callbacks are the only source of V#s.
        const uint32_t count = Vulkan::ResolveVertexBuffers(f.state, pipeline.Inputs(), nullptr,
                                                            f.Context(), f.services, f.barrier);
        // Comparing the whole list checks the number of lookups, their address order and their
        // clamped sizes at once.
        EXPECT_EQ(f.services.CallsStarting("obtain"), c.obtained);
        EXPECT_EQ(count, f.state.buffer_count);
        EXPECT_EQ(f.Slots(), c.slots);
        // Attributes follow the streams, not the slots. Locations 2 and 0 give two attributes but
        // three buffer slots, with slot 1 null.
        EXPECT_EQ(f.state.attributes.size(), c.streams.size());
        EXPECT_FALSE(f.barrier);
    }
}

// Consecutive resolves from the pipeline: the attributes and bindings built for a draw serve the
// next while its V#s differ only in address and record count; a stride, a format, a step rate or
// another pipeline builds them again. Every draw obtains its own ranges.
TEST(VertexBindings, LayoutKeptWhileOnlyAddressesMove) {
    // One fixture serves all steps, because the layout to be kept or rebuilt lives in its state
    // between draws.
    Fixture f;
    FakePipeline first{{{0, Sharp(kBase, 16, 4)}, {1, Sharp(kBase + 0x100, 8, 4)}}};
    FakePipeline other{first.streams};
    struct Step {
        const char* name;
        std::function<void()> change;
        FakePipeline* pipeline;
        bool builds;
        std::vector<std::string> slots;
        vk::Format format;
        uint32_t stride;
    };
    // The steps depend on their order: each change applies on top of the earlier ones. The new
    // stride is paired with fewer records, 32 * 4 = 128 against 16 * 8 = 128, so the slot's size
    // stays the same and the stride alone has to trigger the rebuild. The last step gives the
    // other pipeline identical V#s, so comparing V#s without the pipeline would wrongly keep the
    // layout.
    const Step steps[] = {
        {"the first draw", [] {}, &first, true, {"176+0x0:64/16", "176+0x100:32/8"},
         vk::Format::eR32G32B32Sfloat, 16},
        {"the same V#s", [] {}, &first, false, {"176+0x0:64/16", "176+0x100:32/8"},
         vk::Format::eR32G32B32Sfloat, 16},
        {"both streams at other addresses, one with more records",
         [&] {
             first.streams[0].sharp = Sharp(kBase + 0x400, 16, 8);
             first.streams[1].sharp = Sharp(kBase + 0x200, 8, 4);
         },
         &first, false, {"176+0x400:128/16", "176+0x200:32/8"}, vk::Format::eR32G32B32Sfloat, 16},
        {"another stride",
         [&] { first.streams[0].sharp = Sharp(kBase + 0x400, 32, 4); },
         &first, true, {"176+0x400:128/32", "176+0x200:32/8"}, vk::Format::eR32G32B32Sfloat, 32},
        {"another format",
         [&] { first.streams[0].sharp = Sharp(kBase + 0x400, 32, 4, 10); },
         &first, true, {"176+0x400:128/32", "176+0x200:32/8"}, vk::Format::eR8G8B8A8Unorm, 32},
        {"another step rate",
         [&] { f.regs->reg_array[0xA2A8] = 3; },
         &first, true, {"176+0x400:128/32", "176+0x200:32/8"}, vk::Format::eR8G8B8A8Unorm, 32},
        {"another pipeline with the same V#s",
         [&] { other.streams = first.streams; },
         &other, true, {"176+0x400:128/32", "176+0x200:32/8"}, vk::Format::eR8G8B8A8Unorm, 32},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Read after the change and before the resolve, from the pipeline this step uses, since
        // each pipeline counts its own builds.
        const uint32_t appends = step.pipeline->appends;
        // Dropping the earlier calls makes the lookup count below belong to this draw alone.
        f.services.calls.clear();
        Vulkan::ResolveVertexBuffers(f.state, step.pipeline->Inputs(), nullptr, f.Context(),
                                     f.services, f.barrier);
        EXPECT_EQ(step.pipeline->appends - appends, step.builds ? 1u : 0u);
        EXPECT_EQ(f.Slots(), step.slots);
        // The two streams never touch, so there are two lookups even when the layout is kept.
        // Keeping the layout must not mean keeping the buffers.
        EXPECT_EQ(f.services.CallsStarting("obtain").size(), 2u);
        ASSERT_EQ(f.state.attributes.size(), 2u);
        EXPECT_EQ(f.state.attributes[0].format, step.format);
        EXPECT_EQ(f.state.bindings[0].stride, step.stride);
        // Holds for steps that build nothing as well: the register changes only in a step that
        // rebuilds, so the recorded rate is still current.
        EXPECT_EQ(step.pipeline->step_rates_seen[0], f.regs->reg_array[0xA2A8]);
    }
}

TEST(VertexBindings, PendingAccessAndStepRates) {
    Fixture f;
    // Different values in the two registers, so that swapped step rates would fail the test.
    f.regs->reg_array[0xA2A8] = 3;
    f.regs->reg_array[0xA2A9] = 5;
    f.services.pending = true;
    FakePipeline pipeline{{{0, Sharp(kBase, 16, 4)}}};
    Vulkan::ResolveVertexBuffers(f.state, pipeline.Inputs(), nullptr, f.Context(), f.services,
                                 f.barrier);
    EXPECT_TRUE(f.barrier);
    // The question is asked with the buffer handle and the offset inside that buffer, not the
    // guest address: 16 * 4 bytes at guest 0x10000 become 0x0+0x40.
    EXPECT_EQ(f.services.CallsStarting("pending?"),
              std::vector<std::string>{"pending? 176 0x0+0x40"});
    EXPECT_EQ(pipeline.step_rates_seen[0], 3u);
    EXPECT_EQ(pipeline.step_rates_seen[1], 5u);
}

// Vertex and index bytes the host copied for this submission are only read by the GPU: no
// pending access is asked for them, and none makes a barrier.
TEST(VertexBindings, HostFilledRangesAskNoPendingAccess) {
    for (const bool host_filled : {false, true}) {
        SCOPED_TRACE(host_filled ? "host filled" : "the cache's own buffer");
        Fixture f;
        // Access is pending in both passes, so host_filled alone decides whether a barrier is
        // needed.
        f.services.pending = true;
        f.services.host_filled = host_filled;
        FakePipeline pipeline{{{0, Sharp(kBase, 16, 4)}}};
        Vulkan::ResolveVertexBuffers(f.state, pipeline.Inputs(), nullptr, f.Context(),
                                     f.services, f.barrier);
        // Six indices of the default 16-bit type take 12 bytes, hence the 0x100+0xc asked for
        // below.
        f.regs->reg_array[0xA1FA] = kBase + 0x100;
        f.regs->reg_array[0xC24C] = 6;
        // Uses the same barrier flag as the vertex resolve, so the flag collects the need for a
        // barrier from both.
        Vulkan::BindIndexBuffer(f.state, *f.regs, 0, f.services, f.barrier);
        EXPECT_EQ(f.barrier, !host_filled);
        std::vector<std::string> asked;
        if (!host_filled) {
            asked = {"pending? 176 0x0+0x40", "pending? 176 0x100+0xc"};
        }
        EXPECT_EQ(f.services.CallsStarting("pending?"), asked);
    }
}

// A prepared block whose V#s and ranges differ from the pipeline's, so the source shows.
Vulkan::PreparedVertexInputs PreparedBlock() {
    // A block that passes every check. Each refusal case breaks one thing in it, in the pipeline
    // or in the context.
    Vulkan::PreparedVertexInputs block;
    block.valid = true;
    block.count = 2;
    for (uint32_t i = 0; i < 2; ++i) {
        block.attributes[i].location = i;
        block.attributes[i].binding = i;
        block.bindings[i].binding = i;
        block.bindings[i].stride = 8;
        block.bindings[i].divisor = 1;
    }
    // The V#s cover 0x10800 to 0x10820 and 0x10900 to 0x10920. They do not touch, so merging them
    // from the pipeline would take two lookups; a single one of 0x120 bytes proves that the
    // block's own range was used.
    block.sharps[0] = Sharp(kBase + 0x800, 8, 4);
    block.sharps[1] = Sharp(kBase + 0x900, 8, 4);
    // The worker merged them into one range on its own.
    block.ranges[0] = {kBase + 0x800, kBase + 0x920};
    block.range_count = 1;
    // Maps each V# to the range that contains it; both sit in range 0.
    block.range_index[0] = 0;
    block.range_index[1] = 0;
    return block;
}

TEST(VertexBindings, PreparedSourceConditions) {
    struct Case {
        const char* name;
        std::function<void(Vulkan::PreparedVertexInputs&, FakePipeline&,
                           Vulkan::VertexResolveContext&)>
            change;
        bool prepared_used;
    };
    // One condition changes per case, so a refusal can be put down to it. For the V# outside its
    // range, the end moves to 0x10900, exactly where the second V# starts, leaving its 32 bytes
    // uncovered. The index, count and binding cases use numbers beyond what the block's arrays
    // hold.
    const std::vector<Case> cases = {
        {"every condition holds", [](auto&, auto&, auto&) {}, true},
        {"the block is not valid", [](auto& b, auto&, auto&) { b.valid = false; }, false},
        {"the device has no dynamic vertex input",
         [](auto&, auto&, auto& c) { c.device_dynamic = false; }, false},
        {"the pipeline's vertex input is static", [](auto&, auto& p, auto&) { p.dynamic = false; },
         false},
        {"the attribute counts differ",
         [](auto&, auto& p, auto&) { p.streams.push_back({1, Sharp(kBase, 4, 4)}); }, false},
        {"the frame capture is armed", [](auto&, auto&, auto& c) { c.capture_state = 1; }, false},
        {"bit 12 of the disabled optimisations",
         [](auto&, auto&, auto& c) { c.disabled_optimizations = 1ull << 12; }, false},
        // Mended: a worker's block that points outside its own arrays is not followed.
        {"a range index past the block's ranges",
         [](auto& b, auto&, auto&) { b.range_index[1] = 7; }, false},
        {"a V# outside its range", [](auto& b, auto&, auto&) { b.ranges[0][1] = kBase + 0x900; },
         false},
        {"a range count past 32", [](auto& b, auto&, auto&) { b.range_count = 40; }, false},
        {"a binding number past 32",
         [](auto& b, auto&, auto&) { b.bindings[1].binding = 40; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::GpuLogCapture log{"error"};
        Fixture f;
        // Two touching streams of 0x40 bytes each, which merge to 0x10000+0x80. That lookup marks
        // the fallback to the pipeline and cannot be confused with the block's.
        FakePipeline pipeline{{{0, Sharp(kBase, 16, 4)}, {1, Sharp(kBase + 0x40, 16, 4)}}};
        Vulkan::PreparedVertexInputs block = PreparedBlock();
        Vulkan::VertexResolveContext context = f.Context();
        c.change(block, pipeline, context);
        Vulkan::ResolveVertexBuffers(f.state, pipeline.Inputs(), &block, context, f.services,
                                     f.barrier);
        const std::vector<std::string> obtained = f.services.CallsStarting("obtain");
        // Stops the test here if nothing was obtained, since front() on an empty vector is
        // undefined.
        ASSERT_FALSE(obtained.empty());
        EXPECT_EQ(obtained.front(),
                  c.prepared_used ? "obtain 0x10800+0x120" : "obtain 0x10000+0x80");
        if (c.prepared_used) {
            EXPECT_EQ(f.Slots(), (std::vector<std::string>{"176+0x800:32/8", "176+0x900:32/8"}));
        }
        // Also holds for the armed case: capture state 1 refuses the block but writes no note.
        // State 2 writes one, as CaptureDescribesTheFirstVertexBuffer shows.
        EXPECT_TRUE(f.state.note.empty()) << "no note unless the capture records";
    }
}

TEST(VertexBindings, NoAttributesRecordOnlyTheVertexInput) {
    Fixture f;
    FakePipeline pipeline{};
    EXPECT_EQ(Vulkan::ResolveVertexBuffers(f.state, pipeline.Inputs(), nullptr, f.Context(),
                                           f.services, f.barrier),
              0u);
    // With no attributes the resolve returns 0 without touching the buffer cache. What gets
    // recorded for such a draw is checked in DeferredCommandsReadTheirCopies.
    EXPECT_TRUE(f.services.calls.empty());
}

TEST(VertexBindings, IndexBuffer) {
    struct Case {
        const char* name;
        uint32_t index_type, base_hi, base, num_indices, index_offset;
        std::string obtained;
        vk::IndexType type;
        uint64_t offset;
        uint32_t max_indices;
        bool error;
    };
    // The size is the index count times 2 for type 0 and times 4 for the others. The address takes
    // the low 8 bits of BASE_HI as its bits 32 and up. BASE 0x10101 drops bit 0, and a first index
    // of 6 adds 6 * 2 bytes, giving 0x1010c. When 100 indices of 4 bytes start 0x10 bytes before
    // the end of the arena, just 16 / 4 = 4 remain. The misaligned case binds at the offset
    // rounded down, 0x100, because Vulkan needs a multiple of the index size, and allows no
    // indices.
    const std::vector<Case> cases = {
        {"type 0: 16-bit", 0, 0, kBase + 0x100, 16, 0, "obtain 0x10100+0x20",
         vk::IndexType::eUint16, 0x100, 16, false},
        {"type 1: 32-bit", 1, 0, kBase + 0x100, 16, 0, "obtain 0x10100+0x40",
         vk::IndexType::eUint32, 0x100, 16, false},
        {"type 2: 32-bit", 2, 0, kBase + 0x100, 16, 0, "obtain 0x10100+0x40",
         vk::IndexType::eUint32, 0x100, 16, false},
        {"type 3: 32-bit", 3, 0, kBase + 0x100, 16, 0, "obtain 0x10100+0x40",
         vk::IndexType::eUint32, 0x100, 16, false},
        {"bits 8-31 of BASE_HI do not move the address", 0, 0xABCDEF00, kBase + 0x100, 4, 0,
         "obtain 0x10100+0x8", vk::IndexType::eUint16, 0x100, 4, false},
        {"bit 0 of BASE is cleared; the first index moves the address", 0, 0, kBase + 0x101, 4,
         6, "obtain 0x1010c+0x8", vk::IndexType::eUint16, 0x10C, 4, false},
        // Mended: the index range was not clamped to mapped memory.
        {"a range past mapped memory is clamped and limits the indices", 1, 0, kBase + 0xFF0, 100,
         0, "obtain 0x10ff0+0x10", vk::IndexType::eUint32, 0xFF0, 4, true},
        {"an unmapped index buffer holds no indices", 0, 0x1, 0, 100, 0, "obtain 0x100000000+0x0",
         vk::IndexType::eUint16, 0x100000000 - kBase, 0, true},
        {"32-bit indices at an address that is not a multiple of 4 read none", 1, 0,
         kBase + 0x102, 4, 0, "obtain 0x10102+0x10", vk::IndexType::eUint32, 0x100, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::GpuLogCapture log{"error"};
        Fixture f;
        // The four registers in turn: index type, high address bits, low address bits and index
        // count.
        f.regs->reg_array[0xA29F] = c.index_type;
        f.regs->reg_array[0xA1F9] = c.base_hi;
        f.regs->reg_array[0xA1FA] = c.base;
        f.regs->reg_array[0xC24C] = c.num_indices;
        Vulkan::BindIndexBuffer(f.state, *f.regs, c.index_offset, f.services, f.barrier);
        EXPECT_EQ(f.services.CallsStarting("obtain"), std::vector<std::string>{c.obtained});
        EXPECT_EQ(f.state.index.type, c.type);
        EXPECT_EQ(f.state.index.offset, c.offset);
        EXPECT_EQ(f.state.index.max_indices, c.max_indices);
        // The buffer is bound even when max_indices is 0, so the limit, not a null handle, stops
        // the reads.
        EXPECT_EQ(f.state.index.buffer, FakeHandle<vk::Buffer>(kGuestBuffer));
        // Clamped, unmapped and misaligned ranges each log exactly one error; the ordinary cases
        // log none.
        EXPECT_EQ(TestSupport::GpuLogCapture::Take().size(), c.error ? 1u : 0u);
    }
}

TEST(VertexBindings, DescribeVertexData) {
    FakeBindingServices services;
    // Room for 65536 vertices of 12 bytes plus 64 bytes more. The extra holds the vertex that must
    // not be scanned and leaves a tail too short for ten vertices.
    services.arena.assign(65536 * 12 + 64, 0);
    const auto put = [&](uint64_t offset, std::array<float, 3> xyz) {
        std::memcpy(services.arena.data() + offset, xyz.data(), 12);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaNs are skipped per component and counted, so a vertex with a NaN still contributes its
    // other values: x spans -4 to 1, y -2 to 8, z 0.25 to 3.5, with 3 NaNs.
    put(0, {1.0f, -2.0f, 3.5f});
    put(12, {-4.0f, nan, 0.25f});
    put(24, {nan, 8.0f, nan});
    // Past the 65536th vertex of stride 12: never scanned.
    put(65536 * 12, {1000.0f, 1000.0f, 1000.0f});
    struct Case {
        const char* name;
        VertexSharp sharp;
        std::string text;
    };
    // In the 70000-record case the zeroed vertices pull the lowest z from 0.25 to 0, while the
    // 1000s stay out of the bounds. All 70000 records would run past the arena, but the 65536
    // scanned ones fit, so the text is not "unmapped". Ten vertices at 0xd0000 need 120 bytes and
    // find 64: a partly mapped range counts as unmapped.
    const std::vector<Case> cases = {
        {"base 0 leaves the text empty", Sharp(0, 12, 3), ""},
        {"a stride below 12 leaves it empty", Sharp(kBase, 8, 3), ""},
        {"three vertices with three NaNs", Sharp(kBase, 12, 3, 7, 0),
         " | verts 3 stride 12 fmt 6/0 at 0x10000: (-4 -2 0.25)..(1 8 3.5) nan 3"},
        {"70000 records are scanned over 65536", Sharp(kBase, 12, 70000, 8, 2),
         " | verts 65536 stride 12 fmt 9/4 at 0x10000: (-4 -2 0)..(1 8 3.5) nan 3"},
        {"no records", Sharp(kBase, 12, 0), " | verts at 0x10000 unmapped"},
        {"past mapped memory", Sharp(kBase + 65536 * 12, 12, 10), " | verts at 0xd0000 unmapped"},
        {"past the 40-bit address space", Sharp((uint64_t{1} << 40) - 24, 12, 2),
         " | verts at 0xffffffffe8 unmapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with old text, so the cases that expect an empty string prove that the note is
        // cleared and not just left alone.
        std::string note = "stale";
        Vulkan::DescribeVertexData(c.sharp, services, note);
        EXPECT_EQ(note, c.text);
    }
    // The format remaps: {data format, number format} -> "fmt d/n".
    struct Remap {
        uint32_t data, number;
        const char* shown;
    };
    // Data formats 7 and 8 show as 6 and 9. Number format 0 turns into 4 for data formats 4, 11,
    // 13 and 14 but stays 0 for 5. For data format 5, 2 becomes 4 while 3 and 6 become 5. Number
    // format 7 stays for 5 but becomes 4 for 1.
    const std::vector<Remap> remaps = {
        {7, 1, "6/1"},  {8, 1, "9/1"},  {4, 0, "4/4"},  {11, 0, "11/4"}, {13, 0, "13/4"},
        {14, 0, "14/4"}, {5, 0, "5/0"},  {5, 2, "5/4"},  {5, 3, "5/5"},   {5, 6, "5/5"},
        {1, 7, "1/4"},  {5, 7, "5/7"},  {5, 4, "5/4"},  {5, 5, "5/5"},
    };
    for (const Remap& r : remaps) {
        std::string note;
        Vulkan::DescribeVertexData(Sharp(kBase, 12, 1, r.data, r.number), services, note);
        // Including " at" in the search pins the end of the number, so a longer number with the
        // same first digit cannot match.
        EXPECT_NE(note.find(fmt::format("fmt {} at", r.shown)), std::string::npos)
            << r.data << "/" << r.number << ": " << note;
    }
}

TEST(VertexBindings, CaptureDescribesTheFirstVertexBuffer) {
    Fixture f;
    f.services.arena.assign(0x100, 0);
    FakePipeline pipeline{{{0, Sharp(kBase, 12, 2)}}};
    Vulkan::VertexResolveContext context = f.Context();
    // State 2 is the recording state, in which the resolve writes the note.
    context.capture_state = 2;
    Vulkan::ResolveVertexBuffers(f.state, pipeline.Inputs(), nullptr, context, f.services,
                                 f.barrier);
    EXPECT_EQ(f.state.note, " | verts 2 stride 12 fmt 4/7 at 0x10000: (0 0 0)..(0 0 0) nan 0");
    FakePipeline empty{};
    // Resolves into the same state, so the empty note also shows that the previous draw's text
    // does not linger.
    Vulkan::ResolveVertexBuffers(f.state, empty.Inputs(), nullptr, context, f.services,
                                 f.barrier);
    EXPECT_EQ(f.state.note, "") << "an all-zero V# describes nothing";
}

// Records as the scheduler does when deferred: arrays copied aside, commands kept for later.
struct DeferredSink {
    // Appending to a deque leaves its existing elements in place, so the pointers PlaceArray
    // returned stay valid as long as the sink lives.
    std::deque<std::vector<uint8_t>> data;
    std::vector<std::function<void()>> commands;
    uint64_t reserved = 0;

    void ReserveRecordData(uint64_t bytes) { reserved += bytes; }
    template <typename T>
    const T* PlaceArray(std::span<const T> array) {
        // Nothing to copy. The returned pointer may be null, which is fine as long as the command
        // passes a count of 0 with it.
        if (array.empty()) {
            return array.data();
        }
        auto& copy = data.emplace_back(array.size_bytes());
        std::memcpy(copy.data(), array.data(), array.size_bytes());
        return reinterpret_cast<const T*>(copy.data());
    }
    template <typename Command>
    void Record(Command command) {
        // The command is captured by value and runs only on replay. Whatever it points to must
        // therefore come from PlaceArray, not from the caller's arrays.
        commands.push_back([command] { CommandLog::Recorder{}(command); });
    }
    std::vector<std::string> Replay() {
        // The call log is shared, so it is emptied first; the result then holds this sink's
        // commands alone, in the order they were recorded.
        CommandLog::Calls().clear();
        for (auto& command : commands) {
            command();
        }
        return CommandLog::Calls();
    }
};

TEST(VertexBindings, DeferredCommandsReadTheirCopies) {
    struct Case {
        const char* name;
        bool dynamic;
        bool indexed;
        std::vector<Stream> streams;
        std::vector<std::string> replayed;
    };
    // With dynamic input the strides travel in the vertex input command, so the buffers are bound
    // with offsets alone. With static input they go with the buffers, together with the sizes, and
    // the stream at base 0 keeps a null entry. Offsets print in decimal here: 0x40 is 64 and 0x100
    // is 256. The last 1 of the index line is Vulkan's value for 32-bit indices. A dynamic draw
    // without attributes still records an empty vertex input.
    const std::vector<Case> cases = {
        {"dynamic vertex input", true, true,
         {{0, Sharp(kBase, 16, 4)}, {1, Sharp(kBase + 0x40, 8, 2)}},
         {"vertex input 2 2 b0:16 b1:8 a0:0 a1:0", "vertex buffers 0 2 176+0 176+64",
          "index buffer 176 256 1"}},
        {"static vertex input binds sizes and strides", false, false,
         {{0, Sharp(kBase, 16, 4)}, {1, Sharp(0, 8, 2)}},
         {"vertex buffers2 0 2 176+0:64/16 0+0:0/8"}},
        {"no attributes: only the vertex input", true, false, {}, {"vertex input 0 0"}},
        {"no attributes and static input: nothing", false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.regs->reg_array[0xA29F] = 1;
        f.regs->reg_array[0xA1FA] = kBase + 0x100;
        f.regs->reg_array[0xC24C] = 3;
        // Kept apart from the fixture's own state so that it can be destroyed before the replay.
        auto state = std::make_unique<Vulkan::VertexState>();
        FakePipeline pipeline{c.streams};
        pipeline.dynamic = c.dynamic;
        Vulkan::ResolveVertexBuffers(*state, pipeline.Inputs(), nullptr, f.Context(c.dynamic),
                                     f.services, f.barrier);
        DeferredSink sink;
        // Emitted before the index buffer is bound into the same state, so the replayed vertex
        // commands come first.
        Vulkan::EmitVertexBuffers(*state, c.dynamic, sink);
        if (c.indexed) {
            Vulkan::BindIndexBuffer(*state, *f.regs, 0, f.services, f.barrier);
            Vulkan::EmitIndexBuffer(*state, sink);
        }
        // Checked for every case, including the one that records no command at all.
        EXPECT_GE(sink.reserved, 128u);
        // The rasterizer's arrays change (the next draw) and go away before the replay.
        std::memset(static_cast<void*>(state->buffers.data()), 0xFF, sizeof(state->buffers));
        // Recognisable junk: a command still reading the state instead of its copy would replay
        // wrong handles or offsets. The reset below then frees the memory altogether.
        state->offsets.fill(0xDEAD);
        state->bindings.clear();
        state->attributes.clear();
        state.reset();
        EXPECT_EQ(sink.Replay(), c.replayed);
    }
}

} // namespace
} // namespace vertex_bindings_test
