#include "video_core/renderer_vulkan/scheduler/vk_bound_state.h"

#include <algorithm>
#include <bit>

#include <emmintrin.h>

namespace Vulkan {

namespace {

// The state's fields one after another, so that padding never takes part in a comparison.
// Each field is compared with the kept one at its place as it comes, and from the first that
// differs on it is written over it: no list is built first. The kept bytes' place and size are
// held here, since each byte write could otherwise change them as far as the compiler knows.
class Fields {
public:
    Fields(boost::container::small_vector<uint8_t, 64>& kept_, bool valid)
        : kept{kept_}, data{kept_.data()}, size{kept_.size()}, same{valid} {}
    void Add(uint64_t value) {
        const size_t at = used;
        used += sizeof(value);
        if (same && used <= size) {
            uint64_t held;
            std::memcpy(&held, data + at, sizeof(held));
            if (held == value) {
                return;
            }
        }
        same = false;
        if (size < used) {
            kept.resize(used);
            data = kept.data();
            size = used;
        }
        std::memcpy(data + at, &value, sizeof(value));
    }
    template <typename Handle>
    void AddHandle(Handle handle) {
        Add(reinterpret_cast<uint64_t>(static_cast<typename Handle::CType>(handle)));
    }
    // Takes the fields as the kept state; answers whether it was the same before.
    bool Take(bool& valid) {
        const bool unchanged = same && size == used;
        kept.resize(used);
        valid = true;
        return unchanged;
    }

private:
    boost::container::small_vector<uint8_t, 64>& kept;
    uint8_t* data;
    size_t size;
    bool same;
    size_t used = 0;
};

// Bytes whose 4-byte words fit one 64-bit mask.
constexpr size_t kMaskedBytes = 256;

// Bit n set when word n of the `size` bytes (a multiple of 4, at most kMaskedBytes) differs.
uint64_t ChangedWords(const uint8_t* held, const uint8_t* next, size_t size) {
    const auto same_words = [held, next](size_t at) {
        const __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i*>(held + at));
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next + at));
        return _mm_cmpeq_epi32(was, now);
    };
    uint64_t changed = 0;
    size_t at = 0;
    // Sixteen words at a time: their all-ones or zero compares narrowed to one byte a word, in
    // order, so one byte mask covers them.
    for (; at + 64 <= size; at += 64) {
        const __m128i low = _mm_packs_epi32(same_words(at), same_words(at + 16));
        const __m128i high = _mm_packs_epi32(same_words(at + 32), same_words(at + 48));
        const auto same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
        changed |= uint64_t(~same & 0xFFFF) << (at / 4);
    }
    for (; at + 16 <= size; at += 16) {
        const int same = _mm_movemask_ps(_mm_castsi128_ps(same_words(at)));
        changed |= uint64_t(~same & 0xF) << (at / 4);
    }
    for (; at < size; at += 4) {
        if (std::memcmp(held + at, next + at, 4) != 0) {
            changed |= uint64_t{1} << (at / 4);
        }
    }
    return changed;
}

} // namespace

BoundDrawState::PushRange BoundDrawState::PushConstants(vk::PipelineLayout layout,
                                                        std::span<const uint8_t> bytes) {
    const size_t size = bytes.size();
    PushRange range{0, static_cast<uint32_t>(size)};
    // Whole words only, as every push is (a block of another length is pushed whole). The
    // changed words of each 256-byte stretch are found as one bit mask without a branch per
    // word, so the span runs exactly from the first to the last changed word.
    if (layout && layout == push_layout && push_bytes.size() == size && size % 4 == 0) {
        const uint8_t* held = push_bytes.data();
        const uint8_t* next = bytes.data();
        size_t first = SIZE_MAX;
        size_t last = 0;
        for (size_t at = 0; at < size; at += kMaskedBytes) {
            const size_t stretch = std::min(kMaskedBytes, size - at);
            const uint64_t changed = ChangedWords(held + at, next + at, stretch);
            if (changed != 0) {
                first = std::min(first, at + 4 * static_cast<size_t>(std::countr_zero(changed)));
                last = at + 4 * (64 - static_cast<size_t>(std::countl_zero(changed)));
            }
        }
        if (first == SIZE_MAX) {
            ++skipped.push_constants;
            return {};
        }
        range = {static_cast<uint32_t>(first), static_cast<uint32_t>(last - first)};
        std::memcpy(push_bytes.data() + first, next + first, last - first);
    } else {
        push_layout = layout;
        push_bytes.resize(size);
        std::memcpy(push_bytes.data(), bytes.data(), size);
    }
    ++pushed.calls;
    pushed.bytes += range.size;
    return range;
}

bool BoundDrawState::PushDescriptors(vk::PipelineLayout layout,
                                     std::span<const vk::WriteDescriptorSet> writes) {
    bool valid = layout == descriptor_layout && descriptor_layout;
    Fields fields{descriptor_bytes, valid};
    for (const vk::WriteDescriptorSet& write : writes) {
        // Taken once: the kept bytes written below may alias them as far as the compiler knows.
        const uint32_t count = write.descriptorCount;
        const vk::DescriptorImageInfo* const images = write.pImageInfo;
        const vk::DescriptorBufferInfo* const buffers = write.pBufferInfo;
        const vk::BufferView* const texel_views = write.pTexelBufferView;
        fields.Add(write.dstBinding);
        fields.Add(write.dstArrayElement);
        fields.Add(count);
        fields.Add(static_cast<uint64_t>(write.descriptorType));
        for (uint32_t i = 0; i < count; ++i) {
            if (images) {
                const vk::DescriptorImageInfo image = images[i];
                fields.AddHandle(image.sampler);
                fields.AddHandle(image.imageView);
                fields.Add(static_cast<uint64_t>(image.imageLayout));
            }
            if (buffers) {
                const vk::DescriptorBufferInfo buffer = buffers[i];
                fields.AddHandle(buffer.buffer);
                fields.Add(buffer.offset);
                fields.Add(buffer.range);
            }
            if (texel_views) {
                fields.AddHandle(texel_views[i]);
            }
        }
    }
    if (fields.Take(valid)) {
        ++skipped.push_descriptors;
        return false;
    }
    descriptor_layout = layout;
    set_layout = vk::PipelineLayout{};
    ++descriptors.pushes;
    return true;
}

bool BoundDrawState::BindDescriptorSet(vk::PipelineLayout layout, vk::DescriptorSet set) {
    if (layout == set_layout && set == bound_set && set_layout) {
        ++skipped.descriptor_sets;
        return false;
    }
    set_layout = layout;
    bound_set = set;
    descriptor_layout = vk::PipelineLayout{};
    ++descriptors.set_binds;
    return true;
}

bool BoundDrawState::VertexInput(
    std::span<const vk::VertexInputBindingDescription2EXT> bindings,
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes) {
    Fields fields{vertex_input_bytes, vertex_input_valid};
    fields.Add(bindings.size());
    for (const auto& binding : bindings) {
        fields.Add(binding.binding);
        fields.Add(binding.stride);
        fields.Add(static_cast<uint64_t>(binding.inputRate));
        fields.Add(binding.divisor);
    }
    for (const auto& attribute : attributes) {
        fields.Add(attribute.location);
        fields.Add(attribute.binding);
        fields.Add(static_cast<uint64_t>(attribute.format));
        fields.Add(attribute.offset);
    }
    if (fields.Take(vertex_input_valid)) {
        ++skipped.vertex_inputs;
        return false;
    }
    return true;
}

bool BoundDrawState::VertexBuffers(std::span<const vk::Buffer> buffers,
                                   std::span<const vk::DeviceSize> offsets,
                                   std::span<const vk::DeviceSize> sizes,
                                   std::span<const vk::DeviceSize> strides) {
    Fields fields{vertex_buffer_bytes, vertex_buffers_valid};
    fields.Add(buffers.size());
    fields.Add(sizes.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        fields.AddHandle(buffers[i]);
        fields.Add(offsets[i]);
        if (!sizes.empty()) {
            fields.Add(sizes[i]);
            fields.Add(strides[i]);
        }
    }
    if (fields.Take(vertex_buffers_valid)) {
        ++skipped.vertex_buffers;
        return false;
    }
    return true;
}

bool BoundDrawState::IndexBuffer(vk::Buffer buffer, uint64_t offset, vk::IndexType type) {
    if (index_valid && buffer == index_buffer && offset == index_offset && type == index_type) {
        ++skipped.index_buffers;
        return false;
    }
    index_valid = true;
    index_buffer = buffer;
    index_offset = offset;
    index_type = type;
    return true;
}

} // namespace Vulkan
