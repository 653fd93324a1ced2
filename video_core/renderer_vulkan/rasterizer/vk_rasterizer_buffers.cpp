/*
 * Gives every buffer resource of a shader stage one storage-buffer descriptor write and puts its
 * offset or window in the push data. BindBuffers runs over a DrawBindings that the stages of a
 * draw share: it takes a buffer's bytes from the constant ring if they were uploaded there, else
 * from the source its kind names, and notes the accesses that barriers depend on. A later stage
 * can reuse a read-only range that an earlier one obtained. TrackDrawAccesses then reports the
 * noted accesses and resets the access and image counts, so it must come after the last
 * BindBuffers of that draw.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace Vulkan {

namespace {

constexpr uint32_t kPaClUcp0X = 0xA16F;
// The planes are copied as one block of 24 consecutive 4-byte registers starting at kPaClUcp0X:
// four for each of the six planes that the 0x3F enable mask covers.
constexpr uint32_t kUserClipPlaneBytes = 96;
constexpr uint32_t kPaClClipCntl = 0xA204;
constexpr uint32_t kMaxPushOffsets = 40;

// The LDS bytes of all groups: groups × (RSRC2 bits 15-23) × 512, saturated.
uint64_t SharedMemoryBytes(const BufferBindingRegs& regs) {
    // A field value of 4, for example, means 2048 bytes per group, so 8 x 8 x 1 groups need 131072
    // bytes. A zero field or a zero group count gives 0, which BindBuffers turns into a null
    // binding.
    const uint64_t per_group = uint64_t{(regs.compute_pgm_rsrc2 >> 15) & 0x1FF} * 512;
    // The product stays below 2^114 (a per-group size under 2^18 times three 32-bit counts), so
    // 128 bits cannot overflow before the result is saturated.
    unsigned __int128 total = per_group;
    for (const uint32_t groups : regs.compute_groups) {
        total *= groups;
    }
    return total > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(total);
}

// The result is the constant false, so that BindBuffers can log and give up in a single return
// statement.
bool RefuseBufferBinding(const Shader::Info& stage, uint32_t resource, const char* what) {
    LOG_ERROR("Render", "Stage {:#x} buffer {}: no room for {}; the draw is dropped",
              stage.pgm_hash, resource, what);
    return false;
}

vk::DescriptorBufferInfo MakeBufferInfo(vk::Buffer buffer, uint64_t offset, uint64_t range) {
    vk::DescriptorBufferInfo info{};
    info.buffer = buffer;
    info.offset = offset;
    info.range = range;
    return info;
}

// Vulkan's null descriptors require offset 0 and VK_WHOLE_SIZE together with the null handle.
// Binding one, instead of skipping the resource, keeps the binding numbers of the resources after
// it in step.
vk::DescriptorBufferInfo NullBufferBinding() {
    return MakeBufferInfo({}, 0, VK_WHOLE_SIZE);
}

// A read-only guest range this draw obtained already, for the same V# size and formatting.
const TrackedBufferAccess* FindReadThisDraw(const DrawBindings& draw, uint64_t base,
                                            uint64_t bytes, bool formatted) {
    // Both base and V# size must match exactly; a range that merely contains the wanted one is not
    // reused. Written entries are passed over, which also excludes the global data share, since
    // its entry is marked written.
    for (uint32_t i = 0; i < draw.access_count; ++i) {
        const TrackedBufferAccess& access = draw.accesses[i];
        if (access.guest_base == base && access.guest_bytes == bytes && !access.written &&
            access.formatted == formatted && access.handle) {
            return &access;
        }
    }
    return nullptr;
}

} // namespace

// Callers must have checked that the buffer lies inside the backing, as PlaceWideBinding does;
// otherwise backing_size - start could wrap around.
std::optional<WideBinding> PlaceGridBinding(uint64_t offset, uint64_t size, uint64_t backing_size,
                                            uint64_t window_range, uint64_t alignment) {
    constexpr uint64_t kLargestWindow = 1ull << 31;
    // With a window_range of 1000 the window is 512 and the step 256. A buffer at offset 700 of
    // size 100 then gets start 512 and fits, since it ends at 800, before 1024. With size 400 it
    // would end at 1100, and the result is nullopt.
    const uint64_t window = std::bit_floor(std::min(window_range, kLargestWindow));
    const uint64_t step = window / 2;
    // Every start is a multiple of the step, so a step that is a multiple of the alignment makes
    // every start a valid descriptor offset. A window_range of 1 gives step 0, which has to be
    // caught before the division below.
    if (step == 0 || (alignment != 0 && step % alignment != 0)) {
        return std::nullopt;
    }
    // Rounding down leaves the buffer less than one step past start. As windows are two steps
    // long, any buffer no larger than a step fits.
    const uint64_t start = offset / step * step;
    const uint64_t range = std::min(window, backing_size - start);
    if (offset + size > start + range) {
        return std::nullopt;
    }
    return WideBinding{start, range};
}

bool AppendBoundImage(DrawBindings& draw, uint32_t image_id) {
    if (draw.image_count >= kMaxDrawImages) {
        LOG_ERROR("Render", "A draw binds more than {} images; it is dropped", kMaxDrawImages);
        return false;
    }
    draw.images[draw.image_count++] = image_id;
    return true;
}

// A refusal returns in the middle of the loop and does not undo what earlier resources appended,
// so after false the draw's lists, the push data and the counters must not be used for drawing.
bool BindBuffers(const Shader::Info& stage, const StageBufferInputs& inputs,
                 const BufferBindingRegs& regs, uint64_t storage_alignment,
                 BindingServices& services, DrawBindings& draw,
                 Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                 std::span<vk::WriteDescriptorSet> writes, uint32_t& write_index) {
    // The ring entry is matched by the address of the stage's Info, not by its hash. With no
    // match, ring_stage stays null and every buffer takes the path by kind.
    const ConstantRingStage* ring_stage = nullptr;
    if (inputs.ring != nullptr) {
        for (const ConstantRingStage& entry : inputs.ring->stages) {
            if (entry.stage == &stage) {
                ring_stage = &entry;
                break;
            }
        }
    }
    const uint64_t hash = stage.pgm_hash;
    // Asked once per stage: neither changes while a stage is bound.
    const bool capturing = services.CaptureState() != 0;
    // The write tag is set just before the stage's first ObtainBuffer, so a stage that obtains
    // nothing leaves the tag untouched.
    bool tagged = false;
    // Offsets are split by a mask where the alignment is a power of two (always, in practice).
    // Not std::has_single_bit: without POPCNT in the target it calls out to libgcc.
    const uint64_t alignment_mask =
        storage_alignment != 0 && (storage_alignment & (storage_alignment - 1)) == 0
            ? storage_alignment - 1
            : 0;
    for (uint32_t i = 0; i < stage.buffers.size(); ++i) {
        const Shader::BufferBinding& resource = stage.buffers[i];
        // The three capacity checks come before anything is stored for this resource, because each
        // one takes an information slot, a descriptor write and a push-data index, null bindings
        // included.
        if (draw.buffer_info_count >= kMaxDrawBufferInfos) {
            return RefuseBufferBinding(stage, i, "its buffer information");
        }
        if (write_index >= writes.size()) {
            return RefuseBufferBinding(stage, i, "its descriptor write");
        }
        if (bindings.buffer >= kMaxPushOffsets) {
            return RefuseBufferBinding(stage, i, "its push-data offset");
        }
        // The descriptor write below keeps a pointer to this slot, so the DrawBindings must
        // neither move nor have the slot reused until the writes have been consumed.
        vk::DescriptorBufferInfo& info = draw.buffer_infos[draw.buffer_info_count];
        // The shaders read this buffer's offset and size from its push-data window.
        const bool window = inputs.buffer_windows && bindings.buffer < Shader::kBufferWindows &&
                            (resource.buffer_kind == Shader::BufferKind::Guest ||
                             resource.buffer_kind == Shader::BufferKind::FlatUserData);
        const ConstantUpload* upload = nullptr;
        if (ring_stage != nullptr) {
            // An empty upload would bind a zero-byte range, which Vulkan refuses: such a buffer
            // is bound from guest memory like one never uploaded.
            for (const ConstantUpload& u : ring_stage->uploads) {
                if (u.index == i && u.length != 0) {
                    upload = &u;
                    break;
                }
            }
        }
        // Uploaded bytes bypass the V#, the guest buffer lookup and the access list: this path
        // adds no tracked access and cannot set barrier_pending.
        if (upload != nullptr) {
            if (capturing) {
                services.CaptureBuffer(hash, i, upload->guest_address,
                                       inputs.ring->mapped ? inputs.ring->mapped +
                                                                 upload->ring_offset
                                                           : nullptr,
                                       upload->length);
            }
            if (window) {
                // Only the window moves from draw to draw, not the descriptor.
                const bool whole = inputs.ring->whole_range != 0 && resource.is_written == 0;
                push_data.buf_windows[bindings.buffer] = {
                    static_cast<uint32_t>(whole ? upload->ring_offset : 0), upload->length};
                info = whole ? MakeBufferInfo(inputs.ring->handle, 0, inputs.ring->whole_range)
                             : MakeBufferInfo(inputs.ring->handle, upload->ring_offset,
                                              upload->length);
            } else {
                if (resource.buffer_kind == Shader::BufferKind::Guest) {
                    AddOffset(push_data, bindings.buffer, 0);
                }
                info = MakeBufferInfo(inputs.ring->handle, upload->ring_offset, upload->length);
            }
        } else {
            switch (resource.buffer_kind) {
            case Shader::BufferKind::Guest: {
                // Sharps resolved during draw preparation take precedence; a resource past the end
                // of that span has its V# read through the services now.
                const VertexSharp sharp = i < inputs.prepared_sharps.size()
                                              ? inputs.prepared_sharps[i]
                                              : services.ReadBufferSharp(resource, stage);
                const VertexSharpFields v = ReadVertexSharp(sharp);
                const uint64_t bytes = v.ByteSize();
                const bool written = resource.is_written != 0;
                const bool formatted = resource.is_formatted != 0;
                // Another stage of this draw read the same range: its copy serves this one too
                // (the pixel stage reading the vertex stage's constants), with its mapped size.
                // Its access is tracked and its pending test made already. Written ranges are
                // obtained every time.
                const TrackedBufferAccess* same =
                    written || !v.Live() ? nullptr
                                         : FindReadThisDraw(draw, v.base, bytes, formatted);
                // A reused range takes over the mapped size found earlier, which saves a second
                // ClampToMapped. A V# that is not live counts as 0 bytes.
                const uint64_t mapped = same != nullptr ? same->mapped_bytes
                                        : v.Live()      ? services.ClampToMapped(v.base, bytes)
                                                        : 0;
                if (v.Live() && capturing) {
                    services.CaptureBuffer(hash, i, v.base, nullptr, mapped);
                }
                // The break leaves only the switch. The common code after it still emits the null
                // descriptor and advances the counters.
                if (!v.Live()) {
                    info = NullBufferBinding();
                    break;
                }
                if (mapped != bytes) {
                    LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", bytes,
                              mapped, hash);
                }
                // Nothing mapped: a descriptor range is never 0 bytes.
                if (mapped == 0) {
                    info = NullBufferBinding();
                    break;
                }
                if (draw.access_count >= kMaxDrawBufferAccesses) {
                    return RefuseBufferBinding(stage, i, "its tracked access");
                }
                // The cap is 4294967039, so that adding a misalignment of up to 255 still gives a
                // range that fits in 32 bits.
                const uint32_t size = static_cast<uint32_t>(
                    std::min<uint64_t>(mapped, std::numeric_limits<uint32_t>::max() - 256));
                BoundBuffer bound;
                if (same != nullptr) {
                    // The last member is host_filled, the inverse of the tracked flag stored with
                    // the access.
                    bound = {same->buffer, same->handle, same->offset, same->backing_size,
                             !same->tracked};
                } else {
                    if (!tagged) {
                        services.SetBufferWriteTag(hash);
                        tagged = true;
                    }
                    bound = services.ObtainBuffer(v.base, size, written, formatted);
                }
                // A descriptor offset must be a multiple of storage_alignment. With an alignment
                // of 64, offset 0x1234 is bound from 0x1200 and the remaining 0x34 goes to the
                // shader through the push data. The range grows by the same 0x34 so that the end
                // of the buffer stays covered.
                const uint64_t misalignment = storage_alignment == 0 ? 0
                                              : alignment_mask != 0
                                                  ? bound.offset & alignment_mask
                                                  : bound.offset % storage_alignment;
                if (misalignment % 4 != 0) {
                    LOG_WARNING("Render.Vulkan", "Buffer binding in shader {:#x} isn't dword "
                                                 "aligned",
                                hash);
                }
                // Written buffers keep a binding of their own size: it bounds their stores.
                const std::optional<WideBinding> wide =
                    window && !written ? PlaceWideBinding(bound.offset, size, bound.backing_size,
                                                          inputs.window_range, storage_alignment)
                                       : std::nullopt;
                // The window offset is relative to the start of the wide binding, not to the
                // backing buffer. No misalignment is added, because the shader's offset already
                // reaches the exact first byte.
                if (wide) {
                    // Only the window moves while the buffer stays in the same wide binding.
                    push_data.buf_windows[bindings.buffer] = {
                        static_cast<uint32_t>(bound.offset - wide->start), size};
                    info = MakeBufferInfo(bound.handle, wide->start, wide->range);
                } else {
                    if (window) {
                        push_data.buf_windows[bindings.buffer] = {
                            static_cast<uint32_t>(misalignment), size};
                    } else {
                        AddOffset(push_data, bindings.buffer,
                                  static_cast<uint32_t>(misalignment));
                    }
                    info = MakeBufferInfo(bound.handle, bound.offset - misalignment,
                                          size + misalignment);
                }
                // The stage that obtained the range has already appended its access, so a second
                // entry would only report it twice.
                if (same != nullptr) {
                    break;
                }
                draw.accesses[draw.access_count++] = {
                    .buffer = bound.buffer,
                    .offset = bound.offset,
                    .size = size,
                    .written = written,
                    .formatted = formatted,
                    .guest_base = v.base,
                    .handle = bound.handle,
                    .backing_size = bound.backing_size,
                    .guest_bytes = bytes,
                    .mapped_bytes = mapped,
                    .tracked = !bound.host_filled,
                };
                // Only the capped size is passed on, the same amount that was obtained and bound.
                if (written) {
                    services.InvalidateMemoryFromGPU(v.base, size);
                }
                // The flag accumulates over all buffers and stages of the draw. Bytes filled by
                // the host skip this test, just as TrackDrawAccesses skips their entries.
                if (!bound.host_filled) {
                    draw.barrier_pending |=
                        services.HasPendingBufferAccess(bound.buffer, bound.offset, size, written);
                }
                break;
            }
            case Shader::BufferKind::FlatUserData: {
                const uint64_t size = inputs.flat_user_data.size_bytes();
                if (capturing) {
                    services.CaptureBuffer(hash, i, 0, inputs.flat_user_data.data(), size);
                }
                if (size == 0) {
                    info = NullBufferBinding();
                    break;
                }
                // Streaming with the storage alignment means there is no misalignment to pass on:
                // without a wide binding, the window offset is simply 0.
                const BoundBuffer bound =
                    services.StreamBytes(inputs.flat_user_data.data(), size, storage_alignment);
                const std::optional<WideBinding> wide =
                    window ? PlaceWideBinding(bound.offset, size, bound.backing_size,
                                              inputs.window_range, storage_alignment)
                           : std::nullopt;
                if (wide) {
                    push_data.buf_windows[bindings.buffer] = {
                        static_cast<uint32_t>(bound.offset - wide->start),
                        static_cast<uint32_t>(size)};
                    info = MakeBufferInfo(bound.handle, wide->start, wide->range);
                    break;
                }
                info = MakeBufferInfo(bound.handle, bound.offset, size);
                if (window) {
                    push_data.buf_windows[bindings.buffer] = {0, static_cast<uint32_t>(size)};
                }
                break;
            }
            case Shader::BufferKind::DmaPageTable:
            case Shader::BufferKind::DmaFaultBuffer:
            case Shader::BufferKind::GlobalDataShare: {
                const OwnedBufferKind kind =
                    resource.buffer_kind == Shader::BufferKind::DmaPageTable
                        ? OwnedBufferKind::PageTable
                    : resource.buffer_kind == Shader::BufferKind::DmaFaultBuffer
                        ? OwnedBufferKind::FaultBuffer
                        : OwnedBufferKind::Gds;
                // Of these three kinds only the global data share adds a tracked access, so a full
                // access list does not stop the page table or the fault buffer from being bound.
                if (kind == OwnedBufferKind::Gds &&
                    draw.access_count >= kMaxDrawBufferAccesses) {
                    return RefuseBufferBinding(stage, i, "its tracked access");
                }
                const OwnedBuffer owned = services.GetOwnedBuffer(kind);
                info = MakeBufferInfo(owned.handle, 0, owned.size);
                if (kind == OwnedBufferKind::Gds) {
                    draw.accesses[draw.access_count++] = {
                        owned.buffer, 0, static_cast<uint32_t>(owned.size), true};
                    draw.barrier_pending |=
                        services.HasPendingBufferAccess(owned.buffer, 0, owned.size, false);
                }
                break;
            }
            case Shader::BufferKind::SharedMemory: {
                // The scratch space holds the LDS of all groups of the dispatch side by side, not
                // of one group. No host data goes with it, hence the null source.
                const uint64_t size = SharedMemoryBytes(regs);
                if (size == 0) {
                    info = NullBufferBinding();
                    break;
                }
                const BoundBuffer bound = services.StreamBytes(nullptr, size, storage_alignment);
                info = MakeBufferInfo(bound.handle, bound.offset, size);
                break;
            }
            case Shader::BufferKind::UserClipPlanes: {
                // With none of the six enable bits set the planes are not streamed, but the
                // resource still takes up its binding.
                if (((*regs.regs)[kPaClClipCntl] & 0x3F) == 0) {
                    info = NullBufferBinding();
                    break;
                }
                const BoundBuffer bound = services.StreamBytes(
                    &regs.regs->reg_array[kPaClUcp0X], kUserClipPlaneBytes, storage_alignment);
                info = MakeBufferInfo(bound.handle, bound.offset, kUserClipPlaneBytes);
                break;
            }
            default:
                UNREACHABLE_MSG("Unexpected buffer type {}",
                                static_cast<uint32_t>(resource.buffer_kind));
            }
        }
        ++draw.buffer_info_count;
        // The unified and buffer counters belong to the caller and carry on from one stage to the
        // next. Both advance here for every resource, whatever its kind, so the numbering follows
        // the order of stage.buffers.
        writes[write_index++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &info,
        };
        ++bindings.unified;
        ++bindings.buffer;
    }
    return true;
}

void TrackDrawAccesses(DrawBindings& draw, bool is_compute, BindingServices& services) {
    services.EndImagesDrawUse(std::span(draw.images.data(), draw.image_count));
    const uint64_t stage = is_compute ? kStageComputeShader : kStageAllGraphics;
    for (uint32_t i = 0; i < draw.access_count; ++i) {
        const TrackedBufferAccess& access = draw.accesses[i];
        // Such entries are in the list just for FindReadThisDraw and have nothing to synchronise.
        if (!access.tracked) {
            continue;
        }
        services.TrackBufferAccess(access.buffer, access.offset, access.size, stage,
                                   access.written ? kAccessShaderReadWrite : kAccessShaderRead);
    }
    // Resetting the counts is enough to empty the lists: the old elements stay in the arrays and
    // are overwritten by the next draw. Without it the next draw could match stale ranges in
    // FindReadThisDraw.
    draw.image_count = 0;
    draw.access_count = 0;
    draw.barrier_pending = false;
}

} // namespace Vulkan
