// Random V# sets and buffer-resource kinds through the vertex/index resolve and the buffer
// binding, against a fake buffer cache over a small mapped arena, under AddressSanitizer and
// UBSan: nothing is written past the fixed arrays, every range handed to the cache or bound
// lies in mapped memory, and the deferred vertex commands read only their own copies.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "tests/rasterizer/fake_binding_services.h"
#include "tests/support/fuzz_words.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace {

// Turns one input into a run of the vertex and index resolve, the buffer binding and the vertex
// data description, all on one fake service object and one register block. The steps draw their
// values from the same Input, so adding or moving a draw changes what saved inputs mean for
// everything after it. Results are checked right after each call, while ranges requested from the
// buffer cache are checked at the end from the fake's call log. A broken rule prints its name and
// aborts, which the fuzzer reports as a crash.
void Fail(const char* what) {
    std::fprintf(stderr, "bindings: %s\n", what);
    std::abort();
}

using Input = TestSupport::FuzzWords;

// The entry point sets arena_base to this value and leaves offset_bias at 0, so an offset in the
// fake guest buffer equals the address minus kArena. The arena checks rely on that.
constexpr uint64_t kArena = 0x10000;

// A base near the arena (before, inside, across its end) or anywhere in the 40-bit space.
uint64_t RandomBase(Input& in, uint64_t arena_size) {
    switch (in.Below(4)) {
    case 0:
        return 0;
    case 1:
        // The extra 0x100 lets a base fall just past the arena's end as well as inside it.
        return kArena + in.Below(static_cast<uint32_t>(arena_size + 0x100));
    case 2:
        return kArena - 0x100 + in.Below(0x200);
    default:
        // A 32-bit word shifted by 8 fills 40 bits, the width that Sharp keeps for a base.
        return (uint64_t{in.Word()} << 8) ^ in.Word();
    }
}

std::array<uint32_t, 4> RandomSharp(Input& in, uint64_t arena_size) {
    const uint64_t base = RandomBase(in, arena_size);
    // Small strides and counts give ranges that can fit in the arena; full words reach the
    // extremes. Sharp keeps the low 14 bits of the stride but all 32 bits of the record count.
    const uint32_t stride = in.Bit() ? in.Below(64) : in.Word();
    const uint32_t records = in.Bit() ? in.Below(64) : in.Word();
    return BindingFakes::Sharp(base, stride, records, in.Below(16), in.Below(8));
}

// Stands in for a pipeline: Append is a plain callback that gets the object back through its
// context pointer. It pushes one entry to each of the three lists per stream, so equal indices
// describe the same stream. Locations are drawn at random and can repeat.
struct Streams {
    std::vector<std::pair<uint32_t, std::array<uint32_t, 4>>> streams;
    static void Append(const void* context, uint32_t, uint32_t,
                       Vulkan::VertexList<vk::VertexInputAttributeDescription2EXT>& attributes,
                       Vulkan::VertexList<vk::VertexInputBindingDescription2EXT>& bindings,
                       Vulkan::VertexList<Vulkan::VertexSharp>& sharps) {
        for (const auto& [location, sharp] : static_cast<const Streams*>(context)->streams) {
            vk::VertexInputAttributeDescription2EXT attribute{};
            attribute.location = location;
            attribute.binding = location;
            attributes.push_back(attribute);
            vk::VertexInputBindingDescription2EXT binding{};
            binding.binding = location;
            // The stride comes from the sharp itself, so binding and sharp agree at this point.
            binding.stride = Vulkan::ReadVertexSharp(sharp).stride;
            bindings.push_back(binding);
            sharps.push_back(sharp);
        }
    }
};

// Keeps deferred commands with copies of their arrays, and replays them through a dispatcher
// that reads every element the command hands to Vulkan.
struct CheckingSink {
    // Each array gets its own vector, so a read past its end leaves that heap block and shows
    // under ASan. Appending to a deque does not move existing elements, so pointers already handed
    // out stay valid.
    std::deque<std::vector<uint8_t>> data;
    std::vector<std::function<void()>> commands;
    // Nothing to reserve, because PlaceArray allocates for each array separately.
    void ReserveRecordData(uint64_t) {}
    template <typename T>
    const T* PlaceArray(std::span<const T> array) {
        // An empty span may have a null pointer, which must not reach memcpy.
        if (array.empty()) {
            return array.data();
        }
        auto& copy = data.emplace_back(array.size_bytes());
        std::memcpy(copy.data(), array.data(), array.size_bytes());
        return reinterpret_cast<const T*>(copy.data());
    }
    template <typename Command>
    void Record(Command command) {
        // The command is copied and run later with a null command buffer, which works because the
        // dispatcher's functions ignore that argument.
        commands.push_back([command] { command(vk::CommandBuffer{}, Dispatcher()); });
    }
    // Adding the values to an atomic puts them to use, so the reads are not dropped as dead code.
    static std::atomic<uint64_t> sink;
    // Reads what a command hands to Vulkan, so that a stale pointer shows under ASan.
    static void Touch(uint64_t value) { sink.fetch_add(value, std::memory_order_relaxed); }
    // Built once, on first use. Just the four entry points below are filled in; a command that
    // calls another one would jump through a null pointer, so a new Vulkan call in the emit code
    // needs its function here.
    static const vk::detail::DispatchLoaderDynamic& Dispatcher() {
        static const vk::detail::DispatchLoaderDynamic d = [] {
            vk::detail::DispatchLoaderDynamic out;
            out.vkCmdSetVertexInputEXT = [](VkCommandBuffer, uint32_t nb,
                                            const VkVertexInputBindingDescription2EXT* b,
                                            uint32_t na,
                                            const VkVertexInputAttributeDescription2EXT* a) {
                for (uint32_t i = 0; i < nb; ++i) {
                    Touch(b[i].binding + b[i].stride);
                }
                for (uint32_t i = 0; i < na; ++i) {
                    Touch(a[i].location);
                }
            };
            out.vkCmdBindVertexBuffers = [](VkCommandBuffer, uint32_t, uint32_t n,
                                            const VkBuffer* b, const VkDeviceSize* o) {
                for (uint32_t i = 0; i < n; ++i) {
                    Touch(reinterpret_cast<uint64_t>(b[i]) + o[i]);
                }
            };
            out.vkCmdBindVertexBuffers2 = [](VkCommandBuffer, uint32_t, uint32_t n,
                                             const VkBuffer* b, const VkDeviceSize* o,
                                             const VkDeviceSize* s, const VkDeviceSize* st) {
                for (uint32_t i = 0; i < n; ++i) {
                    // Sizes and strides are read for each binding, although Vulkan lets both
                    // arrays be null; commands replayed here have to supply them.
                    Touch(reinterpret_cast<uint64_t>(b[i]) + o[i] + s[i] + st[i]);
                }
            };
            out.vkCmdBindIndexBuffer = [](VkCommandBuffer, VkBuffer, VkDeviceSize o, VkIndexType) {
                Touch(o);
            };
            return out;
        }();
        return d;
    }
};
std::atomic<uint64_t> CheckingSink::sink{0};

// A bound piece of a guest buffer: [offset, offset + size) of the fake buffer is guest memory
// at kArena + offset; it must lie in the arena.
void CheckInArena(uint64_t offset, uint64_t size, uint64_t arena_size, const char* what) {
    // Written as a subtraction so that a huge offset plus size cannot wrap around and pass. With
    // an arena of 0x100, offset 0xF0 and size 0x20 fail, since 0x20 exceeds the remaining 0x10. A
    // zero size at the very end passes.
    if (offset > arena_size || size > arena_size - offset) {
        Fail(what);
    }
}

// Resolves random streams, checks the bindings, binds an index buffer on the same state, then
// replays the emitted commands after that state is gone.
void Vertices(Input& in, BindingFakes::FakeBindingServices& services,
              AmdGpu::Liverpool::Regs& regs) {
    const uint64_t arena_size = services.arena.size();
    Streams pipeline;
    const uint32_t count = in.Below(33);
    for (uint32_t i = 0; i < count; ++i) {
        pipeline.streams.emplace_back(in.Below(32), RandomSharp(in, arena_size));
    }
    // The prepared inputs are drawn independently of the pipeline's streams, so count, bindings
    // and sharps can contradict them. Whatever the resolve does with them, its result has to pass
    // the checks below.
    Vulkan::PreparedVertexInputs prepared;
    prepared.valid = in.Bit();
    prepared.count = in.Bit() ? count : in.Word();
    for (uint32_t i = 0; i < Vulkan::kMaxVertexBindings; ++i) {
        prepared.bindings[i].binding = in.Below(40);
        prepared.sharps[i] = RandomSharp(in, arena_size);
        const uint64_t start = RandomBase(in, arena_size);
        prepared.ranges[i] = {start, start + in.Below(0x2000)};
        // Drawn apart from range_count, so an index can name a range that the count does not
        // cover.
        prepared.range_index[i] = static_cast<uint8_t>(in.Below(40));
    }
    prepared.range_count = in.Below(40);
    const bool dynamic = in.Bit();
    const Vulkan::VertexPipelineInputs inputs{.dynamic = dynamic,
                                              .attribute_count = count,
                                              .append = &Streams::Append,
                                              .context = &pipeline};
    const Vulkan::VertexResolveContext context{.regs = &regs,
                                               .device_dynamic = in.Bit(),
                                               .capture_state = in.Below(3),
                                               .disabled_optimizations = in.Bit() ? 1ull << 12
                                                                                  : 0};
    auto state = std::make_unique<Vulkan::VertexState>();
    bool barrier = false;
    const uint32_t bound = Vulkan::ResolveVertexBuffers(*state, inputs, &prepared, context,
                                                        services, barrier);
    // The returned count and the one stored in the state must agree, and the bound also keeps the
    // loop below inside the state's arrays.
    if (bound > Vulkan::kMaxVertexBindings || bound != state->buffer_count) {
        Fail("vertex buffer count");
    }
    for (uint32_t i = 0; i < bound; ++i) {
        // A slot with a buffer must lie in the arena; a slot without one must carry no leftover
        // size or offset.
        if (state->buffers[i]) {
            CheckInArena(state->offsets[i], state->sizes[i], arena_size, "vertex binding");
        } else if (state->sizes[i] != 0 || state->offsets[i] != 0) {
            Fail("null vertex binding with a range");
        }
    }
    // Written after the vertex resolve, which ran on the cleared registers. The values stay in the
    // shared block and are still there when Buffers runs.
    regs[0xA29F] = in.Word();
    regs[0xA1F9] = in.Word();
    regs[0xA1FA] = static_cast<uint32_t>(RandomBase(in, arena_size));
    regs[0xC24C] = in.Bit() ? in.Below(0x1000) : in.Word();
    Vulkan::BindIndexBuffer(*state, regs, in.Bit() ? in.Below(0x100) : in.Word(), services,
                            barrier);
    // Any type other than eUint32 is counted as two bytes per index.
    const uint32_t index_size = state->index.type == vk::IndexType::eUint32 ? 4 : 2;
    // With no indices there is no range to check.
    if (state->index.max_indices != 0) {
        // Widened before multiplying: 0x80000000 indices of 4 bytes would wrap to 0 in 32 bits and
        // pass.
        CheckInArena(state->index.offset, uint64_t{state->index.max_indices} * index_size,
                     arena_size, "index range");
        // Vulkan requires the index buffer offset to be a multiple of the index size.
        if (state->index.offset % index_size != 0) {
            Fail("misaligned index binding");
        }
    }
    CheckingSink sink;
    Vulkan::EmitVertexBuffers(*state, context.device_dynamic, sink);
    Vulkan::EmitIndexBuffer(*state, sink);
    // Freed before the replay, so a command that kept a pointer into the state instead of using
    // PlaceArray reads freed memory and ASan reports it.
    state.reset();
    for (auto& command : sink.commands) {
        command();
    }
}

// Builds one shader stage with random buffers, binds it into per-draw lists that may already hold
// entries, then checks the new descriptors, their push-data windows and the tracked accesses.
void Buffers(Input& in, BindingFakes::FakeBindingServices& services,
             AmdGpu::Liverpool::Regs& regs) {
    const uint64_t arena_size = services.arena.size();
    Shader::Info stage;
    stage.pgm_hash = in.Word();
    const uint32_t count = in.Below(41);
    std::vector<std::array<uint32_t, 4>> prepared;
    for (uint32_t i = 0; i < count; ++i) {
        Shader::BufferBinding& b = stage.buffers.emplace_back();
        b.buffer_kind = static_cast<Shader::BufferKind>(in.Below(7));
        b.sharp_dwords = RandomSharp(in, arena_size);
        b.is_written = in.Bit();
        b.is_formatted = in.Bit();
    }
    // The prepared sharps may be absent, or fewer or more than the stage's buffers.
    if (in.Bit()) {
        for (uint32_t i = 0; i < in.Below(41); ++i) {
            prepared.push_back(RandomSharp(in, arena_size));
        }
    }
    std::vector<uint32_t> user_data(in.Below(64), 0x55);
    std::vector<Vulkan::ConstantUpload> uploads(in.Below(8));
    for (auto& u : uploads) {
        u = {in.Below(48), in.Below(0x1000), in.Below(0x10000), RandomBase(in, arena_size)};
    }
    const Vulkan::ConstantRingStage ring_stage{&stage, uploads};
    // Handle 0x77 differs from the handles the fake services return, so ring bindings are not
    // mistaken for guest or stream ones in the checks below. The view refers to locals, which have
    // to outlive BindBuffers.
    const Vulkan::ConstantRingView ring{BindingFakes::FakeHandle<vk::Buffer>(0x77), nullptr,
                                        std::span(&ring_stage, 1)};
    const bool windows = in.Bit();
    // Wide bindings over a backing as large as the arena, or none (size unknown).
    services.guest_backing = in.Bit() ? arena_size : 0;
    services.stream_backing = in.Bit() ? 0x10000000 : 0;
    // Zero or a power of two from 1 up to 1 << 32, which needs the 64-bit operand.
    const uint64_t window_range = in.Bit() ? uint64_t{1} << in.Below(33) : 0;
    const Vulkan::StageBufferInputs inputs{prepared, user_data, in.Bit() ? &ring : nullptr,
                                           windows, window_range};
    regs[0xA204] = in.Word();
    const Vulkan::BufferBindingRegs binding_regs{
        .regs = &regs,
        .compute_pgm_rsrc2 = in.Word(),
        .compute_groups = {in.Below(3), in.Below(3), in.Below(3)}};
    auto draw = std::make_unique<Vulkan::DrawBindings>();
    // Nonzero starting counts act like entries left by earlier stages of the same draw, so the
    // lists can fill up partway through this one.
    draw->buffer_info_count = in.Bit() ? in.Below(41) : 0;
    draw->access_count = in.Bit() ? in.Below(41) : 0;
    Shader::Backend::Bindings bindings{.unified = in.Below(8), .buffer = in.Below(46)};
    Shader::PushData push{};
    std::vector<vk::WriteDescriptorSet> writes(in.Below(49));
    // The + 1 allows an index equal to the size, meaning an array that is already full, and keeps
    // the argument of Below above zero when there are no writes at all.
    uint32_t write_index = in.Below(static_cast<uint32_t>(writes.size()) + 1);
    // Powers of two from 4 to 256.
    const uint64_t alignment = uint64_t{4} << in.Below(7);
    // Both start values are saved because BindBuffers can advance the counters, and the loop below
    // needs them to match descriptors with windows.
    const uint32_t infos_before = draw->buffer_info_count;
    const uint32_t first_buffer = bindings.buffer;
    Vulkan::BindBuffers(stage, inputs, binding_regs, alignment, services, *draw, bindings, push,
                        writes, write_index);
    if (draw->buffer_info_count > Vulkan::kMaxDrawBufferInfos ||
        draw->access_count > Vulkan::kMaxDrawBufferAccesses || write_index > writes.size()) {
        Fail("per-draw list past its capacity");
    }
    for (uint32_t i = infos_before; i < draw->buffer_info_count; ++i) {
        const vk::DescriptorBufferInfo& info = draw->buffer_infos[i];
        // Vulkan does not allow a descriptor range of 0, so an empty buffer must be bound some
        // other way.
        if (info.range == 0) {
            Fail("a zero-byte descriptor range");
        }
        if (info.buffer == BindingFakes::FakeHandle<vk::Buffer>(BindingFakes::kGuestBuffer)) {
            // The start is aligned down before the guest range; the end is the range's end, or
            // the end of a wide binding inside the backing.
            CheckInArena(0, info.offset + info.range, arena_size, "guest binding");
        }
        // A window lies inside its binding: the shader reads nothing the binding lacks.
        const uint32_t n = first_buffer + (i - infos_before);
        const bool guest_or_stream =
            info.buffer == BindingFakes::FakeHandle<vk::Buffer>(BindingFakes::kGuestBuffer) ||
            info.buffer == BindingFakes::FakeHandle<vk::Buffer>(BindingFakes::kStreamBuffer);
        // Buffers numbered kBufferWindows or higher have no window to check. The sum is taken in
        // 64 bits so that a large offset and size cannot wrap below the range.
        if (windows && guest_or_stream && n < Shader::kBufferWindows &&
            uint64_t{push.buf_windows[n].offset} + push.buf_windows[n].size > info.range) {
            Fail("a push-data window past its binding");
        }
    }
    for (uint32_t i = 0; i < draw->access_count; ++i) {
        const Vulkan::TrackedBufferAccess& access = draw->accesses[i];
        // Accesses to other buffers are skipped, since their offsets say nothing about the arena.
        if (access.buffer == BindingFakes::FakeBuffer(BindingFakes::kGuestBuffer)) {
            CheckInArena(access.offset, access.size, arena_size, "tracked guest access");
        }
    }
    // The call must leave the lists empty and the barrier flag clear for the next draw. The fake's
    // pending flag stays false in this target, so its answer about pending accesses is always no.
    Vulkan::TrackDrawAccesses(*draw, in.Bit(), services);
    if (draw->access_count != 0 || draw->image_count != 0 || draw->barrier_pending) {
        Fail("lists left after the draw");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept between runs, so it has to be cleared on each one; otherwise a result would depend on
    // earlier inputs and a crash might not reproduce.
    static auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    Input in{data, size};
    BindingFakes::FakeBindingServices services;
    services.arena_base = kArena;
    // From 16 bytes up, so the arena is never empty, and its end need not fall on a round address.
    services.arena.assign(16 + in.Below(0x4000), 0x3F);
    services.capture_state = in.Below(3);
    Vertices(in, services, *regs);
    Buffers(in, services, *regs);
    std::string note;
    // The text is not checked; the call is here for the sanitizers and for the ranges it may
    // request.
    Vulkan::DescribeVertexData(RandomSharp(in, services.arena.size()), services, note);
    // The fake logs this marker instead of stopping, so the log is searched once all three steps
    // have added to it.
    for (const std::string& call : services.calls) {
        if (call == "obtain past mapped memory") {
            Fail("a range past mapped memory reached the buffer cache");
        }
    }
    return 0;
}
