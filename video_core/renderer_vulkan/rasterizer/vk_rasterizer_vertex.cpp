/*
 * Turns V# words and VGT registers into host buffers, offsets and sizes in a VertexState, which
 * the Emit templates later record. ResolveVertexBuffers takes its attributes, bindings and V#s
 * from a prepared block, from the layout kept by the last resolve, or from the pipeline's append.
 * It then merges the guest ranges, obtains one buffer per range and spreads the results over the
 * binding slots. The state outlives a draw, so each path must either refresh or invalidate the
 * layout memo. BindIndexBuffer works independently of that and fills only state.index. Both clamp
 * to mapped memory and OR pending accesses into the caller's barrier flag.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/gpu_log.h"

namespace Vulkan {

namespace {

constexpr uint32_t kVgtDmaBaseHi = 0xA1F9;
constexpr uint32_t kVgtDmaBase = 0xA1FA;
constexpr uint32_t kVgtDmaIndexType = 0xA29F;
constexpr uint32_t kVgtNumIndices = 0xC24C;
constexpr uint32_t kVgtInstanceStepRate0 = 0xA2A8;
constexpr uint32_t kVgtInstanceStepRate1 = 0xA2A9;
// One past the highest 40-bit guest address; minus one, it is the mask that cuts a V#'s base out
// of its first two words.
constexpr uint64_t kGuestAddressEnd = uint64_t{1} << 40;
constexpr uint32_t kMaxDescribedVertices = 65536;
// Three 4-byte floats: DescribeVertexData reads that much from the start of each vertex, so a
// smaller stride would make its reads overlap the next vertex.
constexpr uint32_t kMinDescribedStride = 12;

// Half-open: end is the first byte past the range. Obtained counts bytes from start and can be
// less than end - start.
struct GuestRange {
    uint64_t start = 0;
    uint64_t end = 0;
    // What the buffer cache gave for the range, and how much of it lies in mapped memory.
    BoundBuffer bound{};
    uint64_t obtained = 0;
};

// ObtainBuffer takes 32-bit sizes; a longer range is bound over its first 4 GiB.
uint32_t ObtainableSize(uint64_t size) {
    // Clamped before the cast, because the cast alone would keep the low 32 bits: a range of
    // exactly 4 GiB would become 0 instead of 0xFFFFFFFF.
    return static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
}

// A prepared block whose counts, ranges and range indices hold together; anything else comes
// from a worker that went wrong and is not used.
bool PreparedBlockSound(const PreparedVertexInputs& block) {
    // Has to come first: the loops below index arrays of kMaxVertexBindings entries with these
    // counts.
    if (block.count > kMaxVertexBindings || block.range_count > kMaxVertexBindings) {
        return false;
    }
    uint32_t live = 0;
    for (uint32_t i = 0; i < block.count; ++i) {
        if (block.bindings[i].binding >= kMaxVertexBindings) {
            return false;
        }
        const VertexSharpFields v = ReadVertexSharp(block.sharps[i]);
        if (!v.Live()) {
            continue;
        }
        // Advances for live V#s only, as range_index has no entry for dead ones.
        // ResolveVertexBuffers walks the block the same way, so the two loops must agree on what
        // counts as live.
        const uint32_t r = block.range_index[live++];
        if (r >= block.range_count) {
            return false;
        }
        const auto& range = block.ranges[r];
        // Only the first byte of the stream is required to lie in the range. A stream that runs
        // past it is cut later to what the buffer cache obtained.
        if (v.base < range[0] || v.base >= range[1]) {
            return false;
        }
    }
    // Covers ranges no V# points at too, since a resolve obtains all of them and computes end -
    // start, which would wrap for a reversed pair.
    for (uint32_t r = 0; r < block.range_count; ++r) {
        if (block.ranges[r][0] >= block.ranges[r][1]) {
            return false;
        }
    }
    return true;
}

// The cheap tests run before the block is walked. Any capture state other than idle refuses the
// block, so armed and capturing draws both resolve through the pipeline.
bool UsePrepared(const VertexPipelineInputs& pipeline, const PreparedVertexInputs* prepared,
                 const VertexResolveContext& context) {
    if (prepared == nullptr || !prepared->valid || !context.device_dynamic || !pipeline.dynamic ||
        pipeline.attribute_count != prepared->count || context.capture_state != 0 ||
        (context.disabled_optimizations & kNoPreparedRecords) != 0) {
        return false;
    }
    if (!PreparedBlockSound(*prepared)) {
        LOG_ERROR("Render", "Prepared vertex inputs of {} attributes do not hold together; "
                            "the pipeline's are used",
                  prepared->count);
        return false;
    }
    return true;
}

// Folds some data formats together for the capture note; the bindings never see the result.
uint32_t DataFormatShown(uint32_t data_format) {
    if (data_format == 7) {
        return 6;
    }
    if (data_format == 8) {
        return 9;
    }
    return data_format;
}

// Takes the V#'s raw data format, not the one DataFormatShown returns. Several inputs share a
// result: 3 and 6 both show as 5, so the raw number can't be recovered from a note.
uint32_t NumberFormatShown(uint32_t number_format, uint32_t data_format) {
    switch (number_format) {
    case 0:
        return (data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14)
                   ? 4
                   : 0;
    case 2:
        return 4;
    case 3:
    case 6:
        return 5;
    case 7:
        return data_format == 1 ? 4 : 7;
    default:
        return number_format;
    }
}

// The words of a V# its binding's format and stride come from: dword 1 above the address
// (stride, swizzle) and dword 3 (formats, selects).
std::array<uint32_t, 2> LayoutWords(const VertexSharp& sharp) {
    // With sharp[1] = 0x00200012 this keeps 0x00200000: the stride of 32 stays and the address
    // bits 0x12 go, so a buffer that merely moved still compares equal.
    return {sharp[1] & 0xFFFF0000u, sharp[3]};
}

// The pipeline is recognised by its context pointer and append function alone. Step rates are
// compared as well because append receives them and may build different bindings from them.
bool SameLayout(const VertexLayoutMemo& memo, const VertexPipelineInputs& pipeline,
                uint32_t step_rate_0, uint32_t step_rate_1,
                const VertexList<VertexSharp>& sharps) {
    if (!memo.valid || memo.context != pipeline.context ||
        memo.append != pipeline.append ||
        memo.step_rate_0 != step_rate_0 || memo.step_rate_1 != step_rate_1 ||
        memo.formats.size() != sharps.size()) {
        return false;
    }
    for (size_t i = 0; i < sharps.size(); ++i) {
        if (memo.formats[i] != LayoutWords(sharps[i])) {
            return false;
        }
    }
    return true;
}

void RememberLayout(VertexLayoutMemo& memo, const VertexPipelineInputs& pipeline,
                    uint32_t step_rate_0, uint32_t step_rate_1,
                    const VertexList<VertexSharp>& sharps) {
    memo.valid = true;
    memo.context = pipeline.context;
    memo.append = pipeline.append;
    memo.step_rate_0 = step_rate_0;
    memo.step_rate_1 = step_rate_1;
    // The memo is reused from resolve to resolve, so the old words must go before the new ones are
    // added.
    memo.formats.clear();
    for (const VertexSharp& sharp : sharps) {
        memo.formats.push_back(LayoutWords(sharp));
    }
}

} // namespace

VertexSharpFields ReadVertexSharp(const VertexSharp& sharp) {
    // Words 0x34567800 and 0x00200012 join to 0x0020001234567800: the low 40 bits give base
    // 0x1234567800, and bits 48 to 61 give stride 0x20, or 32 bytes.
    const uint64_t word0 = sharp[0] | (uint64_t{sharp[1]} << 32);
    return {
        .base = word0 & (kGuestAddressEnd - 1),
        .stride = static_cast<uint32_t>((word0 >> 48) & 0x3FFF),
        .records = sharp[2],
        .number_format = (sharp[3] >> 12) & 0x7,
        .data_format = (sharp[3] >> 15) & 0xF,
    };
}

// context.regs must be set whenever the pipeline's append is used. The result is 0 with no
// bindings; otherwise it is the highest binding number plus one, capped at kMaxVertexBindings, and
// not the number of live buffers.
uint32_t ResolveVertexBuffers(VertexState& state, const VertexPipelineInputs& pipeline,
                              const PreparedVertexInputs* prepared,
                              const VertexResolveContext& context, BindingServices& services,
                              bool& barrier_pending) {
    state.buffer_count = 0;

    VertexList<VertexSharp> sharps;
    const bool from_prepared = UsePrepared(pipeline, prepared, context);
    if (from_prepared) {
        ++state.from_prepared;
        // The attributes and bindings are about to be replaced by the block's, so the memo no
        // longer describes what state holds.
        state.layout.valid = false;
        state.attributes.assign(prepared->attributes.begin(),
                                prepared->attributes.begin() + prepared->count);
        state.bindings.assign(prepared->bindings.begin(),
                              prepared->bindings.begin() + prepared->count);
        sharps.assign(prepared->sharps.begin(), prepared->sharps.begin() + prepared->count);
    } else if (pipeline.append != nullptr) {
        const AmdGpu::Liverpool::Regs& regs = *context.regs;
        const uint32_t step_rate_0 = regs[kVgtInstanceStepRate0];
        const uint32_t step_rate_1 = regs[kVgtInstanceStepRate1];
        bool same_layout = false;
        if (pipeline.read_sharps != nullptr) {
            pipeline.read_sharps(pipeline.context, sharps);
            // On a match, the attributes and bindings in state are left as they are and only the
            // freshly read V#s are used below.
            same_layout = SameLayout(state.layout, pipeline, step_rate_0, step_rate_1, sharps);
        }
        if (!same_layout) {
            // Stays invalid unless RememberLayout runs below, so a rebuild that can't be
            // remembered is never mistaken for a match by the next draw.
            state.layout.valid = false;
            state.attributes.clear();
            state.bindings.clear();
            // read_sharps may have filled the list already, and append adds to the end; without
            // this each V# would appear twice.
            sharps.clear();
            pipeline.append(pipeline.context, step_rate_0, step_rate_1, state.attributes,
                            state.bindings, sharps);
            // V#s and bindings are paired by index, so a layout is kept only if there is one V#
            // per binding.
            if (pipeline.read_sharps != nullptr && sharps.size() == state.bindings.size()) {
                RememberLayout(state.layout, pipeline, step_rate_0, step_rate_1, sharps);
            }
        }
    } else {
        state.layout.valid = false;
        state.attributes.clear();
        state.bindings.clear();
    }

    if (context.capture_state == 2) {
        // With no V#s, an all-zero one is passed: its base of 0 makes DescribeVertexData clear the
        // note, so none is left over from an earlier draw.
        DescribeVertexData(sharps.empty() ? VertexSharp{} : sharps.front(), services, state.note);
    }
    if (state.bindings.empty()) {
        return 0;
    }

    // Only the ranges in use are made: a resolve does not zero 32 of them every draw.
    VertexList<GuestRange> ranges;
    if (from_prepared) {
        for (uint32_t r = 0; r < prepared->range_count; ++r) {
            ranges.push_back({.start = prepared->ranges[r][0], .end = prepared->ranges[r][1]});
        }
    } else {
        // Sorted by start as they come (a few streams), then merged in place: ranges that
        // overlap or touch become one.
        for (const VertexSharp& sharp : sharps) {
            const VertexSharpFields v = ReadVertexSharp(sharp);
            if (!v.Live()) {
                continue;
            }
            ranges.push_back({.start = v.base, .end = v.base + v.ByteSize()});
            // Moves the new range down past those with a higher start. The merge below looks only
            // at the last merged range, so it depends on this order.
            for (size_t at = ranges.size() - 1; at > 0 && ranges[at - 1].start > v.base; --at) {
                std::swap(ranges[at - 1], ranges[at]);
            }
        }
        size_t merged = 0;
        for (size_t r = 0; r < ranges.size(); ++r) {
            // [0x1000, 0x1400) and [0x1400, 0x1800) touch and become [0x1000, 0x1800). The max
            // keeps the longer end when a range lies wholly inside the one before it.
            if (merged != 0 && ranges[merged - 1].end >= ranges[r].start) {
                ranges[merged - 1].end = std::max(ranges[merged - 1].end, ranges[r].end);
            } else {
                // merged never exceeds r, so this write can't overwrite a range not yet read.
                ranges[merged++] = ranges[r];
            }
        }
        ranges.resize(merged);
    }
    const uint32_t range_count = static_cast<uint32_t>(ranges.size());

    for (uint32_t r = 0; r < range_count; ++r) {
        GuestRange& range = ranges[r];
        const uint64_t mapped = services.ClampToMapped(range.start, range.end - range.start);
        // Stored after the 32-bit clamp, so the sizes bound below never exceed what was asked of
        // the cache. With nothing mapped it is 0, and the slots of that range stay null.
        range.obtained = ObtainableSize(mapped);
        range.bound = services.ObtainBuffer(range.start, static_cast<uint32_t>(range.obtained),
                                            false, false);
        if (!range.bound.host_filled) {
            // ORed in, so a barrier already pending from earlier work is kept.
            barrier_pending |= services.HasPendingBufferAccess(
                range.bound.buffer, range.bound.offset, range.obtained, false);
        }
    }

    // Entry b is binding number b: the bindings are numbered by attribute location, which need
    // not run 0, 1, 2, ... Slots no V# names stay null.
    uint32_t count = 0;
    for (const auto& binding : state.bindings) {
        // Bindings 0, 2 and 5 give a count of 6, with slots 1, 3 and 4 left null.
        count = std::max(count, binding.binding + 1);
    }
    count = std::min(count, kMaxVertexBindings);
    // Clears what an earlier draw left in these slots. Entries from count on may be stale; readers
    // must stop at buffer_count.
    std::fill_n(state.buffers.begin(), count, vk::Buffer{});
    std::fill_n(state.offsets.begin(), count, 0);
    std::fill_n(state.sizes.begin(), count, 0);
    std::fill_n(state.strides.begin(), count, 0);

    uint32_t live = 0;
    for (size_t i = 0; i < sharps.size() && i < state.bindings.size(); ++i) {
        const VertexSharpFields v = ReadVertexSharp(sharps[i]);
        const GuestRange* range = nullptr;
        if (v.Live() && from_prepared) {
            // Taken before the slot test can skip the entry, so that live stays in step with
            // range_index. For V#s that are live, dead, live, it reads entries 0 and 1.
            range = &ranges[prepared->range_index[live++]];
        }
        const uint32_t slot = state.bindings[i].binding;
        if (slot >= kMaxVertexBindings) {
            continue;
        }
        // Set even for a dead V#, whose slot then has its stride but a null buffer.
        state.strides[slot] = v.stride;
        if (!v.Live()) {
            continue;
        }
        if (!from_prepared) {
            for (uint32_t r = 0; r < range_count; ++r) {
                // Merged ranges don't overlap, so the first hit is the only one.
                if (ranges[r].start <= v.base && v.base < ranges[r].end) {
                    range = &ranges[r];
                    break;
                }
            }
        }
        if (range == nullptr) {
            continue;
        }
        // Bind at most what the cache obtained for the range: the mapped part.
        const uint64_t into = v.base - range->start;
        // For a range at 0x1000 with 0x800 bytes obtained, a stream at 0x1400 has 0x400 available,
        // even if it asks for 0x600. The test keeps the subtraction from wrapping when the stream
        // starts beyond the mapped part.
        const uint64_t available = range->obtained > into ? range->obtained - into : 0;
        const uint64_t size = std::min(v.ByteSize(), available);
        if (size == 0) {
            continue;
        }
        state.buffers[slot] = range->bound.handle;
        state.offsets[slot] = range->bound.offset + into;
        state.sizes[slot] = size;
    }
    state.buffer_count = count;
    return count;
}

void BindIndexBuffer(VertexState& state, const AmdGpu::Liverpool::Regs& regs,
                     uint32_t index_offset, BindingServices& services, bool& barrier_pending) {
    // Any nonzero value in the low two bits selects 32-bit indices.
    const bool wide = (regs[kVgtDmaIndexType] & 3) != 0;
    const uint32_t index_size = wide ? 4 : 2;
    const uint64_t base =
        (uint64_t{regs[kVgtDmaBaseHi] & 0xFF} << 32) | (regs[kVgtDmaBase] & ~uint32_t{1});
    // The first-index product wraps in 32 bits, as the address unit adds it.
    const uint64_t address = base + static_cast<uint32_t>(index_offset * index_size);
    const uint64_t wanted = uint64_t{regs[kVgtNumIndices]} * index_size;
    const uint64_t mapped = services.ClampToMapped(address, wanted);
    // A shortfall is only logged: the mapped part is still bound, and max_indices shrinks to
    // match.
    if (mapped != wanted) {
        LOG_ERROR("Render", "Index buffer {:#x}: {} bytes of {} lie in mapped memory", address,
                  mapped, wanted);
    }
    const uint32_t size = ObtainableSize(mapped);
    const BoundBuffer bound = services.ObtainIndexBuffer(address, size);
    if (!bound.host_filled) {
        barrier_pending |= services.HasPendingBufferAccess(bound.buffer, bound.offset, size, false);
    }
    // The division drops a partial last index: 10 mapped bytes hold two 4-byte indices.
    state.index = {
        .buffer = bound.handle,
        .offset = bound.offset,
        .type = wide ? vk::IndexType::eUint32 : vk::IndexType::eUint16,
        .max_indices = size / index_size,
    };
    if (bound.offset % index_size != 0) {
        // Vulkan binds index buffers only at a multiple of the index size.
        LOG_ERROR("Render", "Index buffer {:#x} is not aligned to its {}-byte indices; the draw "
                            "reads none",
                  address, index_size);
        // Rounds down so the bind itself stays valid: offset 0x1002 with 4-byte indices becomes
        // 0x1000. That address holds the wrong indices, hence the limit of 0 below.
        state.index.offset -= bound.offset % index_size;
        state.index.max_indices = 0;
    }
}

// Leaves the note empty for a null base or a short stride, and reports "unmapped" for zero
// records, a span reaching the end of guest addresses, or a failed read. Otherwise it gives the
// bounds of the first three floats of each vertex, whatever format the V# names.
void DescribeVertexData(const VertexSharp& sharp, BindingServices& services, std::string& note) {
    note.clear();
    const VertexSharpFields v = ReadVertexSharp(sharp);
    if (v.base == 0 || v.stride < kMinDescribedStride) {
        return;
    }
    const uint32_t n = std::min(v.records, kMaxDescribedVertices);
    const uint64_t span = uint64_t{v.stride} * n;
    const auto unmapped = [&] { note = fmt::format(" | verts at {:#x} unmapped", v.base); };
    if (v.records == 0 || v.base + span >= kGuestAddressEnd) {
        unmapped();
        return;
    }
    if (!services.IsMapped(v.base, span)) {
        unmapped();
        return;
    }
    std::array<float, 3> lo;
    std::array<float, 3> hi;
    // Inverted infinities let the first number seen replace both bounds. A component that is NaN
    // in every vertex keeps them and prints as inf..-inf.
    lo.fill(std::numeric_limits<float>::infinity());
    hi.fill(-std::numeric_limits<float>::infinity());
    uint32_t nans = 0;
    for (uint32_t i = 0; i < n; ++i) {
        std::array<float, 3> xyz{};
        if (!services.ReadGuest(v.base + uint64_t{i} * v.stride, xyz.data(), sizeof(xyz))) {
            unmapped();
            return;
        }
        for (uint32_t c = 0; c < 3; ++c) {
            if (std::isnan(xyz[c])) {
                // Counts components, not vertices: a vertex with all three NaN adds 3.
                ++nans;
                continue;
            }
            lo[c] = std::min(lo[c], xyz[c]);
            hi[c] = std::max(hi[c], xyz[c]);
        }
    }
    note = fmt::format(" | verts {} stride {} fmt {}/{} at {:#x}: ({:.3g} {:.3g} {:.3g})..({:.3g} "
                       "{:.3g} {:.3g}) nan {}",
                       n, v.stride, DataFormatShown(v.data_format),
                       NumberFormatShown(v.number_format, v.data_format), v.base, lo[0], lo[1],
                       lo[2], hi[0], hi[1], hi[2], nans);
}

} // namespace Vulkan
