#pragma once
// Binding services over a small mapped arena, for the binding tests and the binding fuzz
// target: the buffer cache answers with one fake buffer per guest range, the stream buffer is
// a byte vector, and every call is written down as text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/transfer/vk_binding_services.h"

namespace BindingFakes {

template <typename Handle>
Handle FakeHandle(uint64_t value) {
    return Handle(reinterpret_cast<typename Handle::CType>(value));
}
inline const VideoCore::Buffer* FakeBuffer(uint64_t value) {
    return reinterpret_cast<const VideoCore::Buffer*>(value);
}

inline constexpr uint64_t kGuestBuffer = 0xB0;  // handle and buffer of guest ranges
inline constexpr uint64_t kStreamBuffer = 0x5;
inline constexpr uint64_t kPageTable = 0x21;
inline constexpr uint64_t kFaultBuffer = 0x31;
inline constexpr uint64_t kGds = 0x41;

class FakeBindingServices final : public Vulkan::BindingServices {
public:
    // Mapped guest memory: [arena_base, arena_base + bytes.size()).
    uint64_t arena_base = 0x10000;
    std::vector<uint8_t> arena = std::vector<uint8_t>(0x1000);
    // Added to (address - arena_base) to give a guest range's offset in its buffer.
    uint64_t offset_bias = 0;
    // Set: guest ranges come back in this real buffer, which holds the arena's bytes.
    vk::Buffer guest_handle{};
    // The sizes guest ranges and stream copies report for their whole buffers (0: unknown).
    uint64_t guest_backing = 0;
    uint64_t stream_backing = 0;
    bool pending = false;
    // Read-only guest ranges come back as bytes the host copied for this submission.
    bool host_filled = false;
    uint32_t capture_state = 0;
    uint64_t write_tag = 0;
    std::vector<uint8_t> stream;
    std::vector<std::string> calls;

    uint64_t ArenaEnd() const { return arena_base + arena.size(); }

    uint64_t ClampToMapped(uint64_t address, uint64_t size) override {
        if (address < arena_base || address >= ArenaEnd()) {
            return 0;
        }
        return std::min(size, ArenaEnd() - address);
    }
    Vulkan::BoundBuffer ObtainBuffer(uint64_t address, uint32_t size, bool written,
                                     bool formatted) override {
        calls.push_back(fmt::format("obtain {:#x}+{:#x}{}{}", address, size,
                                    written ? " written" : "", formatted ? " formatted" : ""));
        // Past the arena's end a range must never be obtained.
        if (size != 0 && (address < arena_base || address + size > ArenaEnd())) {
            calls.push_back("obtain past mapped memory");
        }
        return {FakeBuffer(kGuestBuffer),
                guest_handle ? guest_handle : FakeHandle<vk::Buffer>(kGuestBuffer),
                address - arena_base + offset_bias, guest_backing, host_filled && !written};
    }
    bool HasPendingBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                                bool written) override {
        calls.push_back(fmt::format("pending? {} {:#x}+{:#x}{}", Id(buffer), offset, size,
                                    written ? " written" : ""));
        return pending;
    }
    void TrackBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                           uint64_t stage, uint64_t access) override {
        calls.push_back(fmt::format("track {} {:#x}+{:#x} stage {:#x} access {:#x}", Id(buffer),
                                    offset, size, stage, access));
    }
    void InvalidateMemoryFromGPU(uint64_t address, uint64_t size) override {
        calls.push_back(fmt::format("gpu wrote {:#x}+{:#x}", address, size));
    }
    void EndImageDrawUse(uint32_t image_id) override {
        calls.push_back(fmt::format("image done {}", image_id));
    }
    Vulkan::BoundBuffer StreamBytes(const void* data, uint64_t size,
                                    uint64_t alignment) override {
        uint64_t offset = stream.size();
        if (alignment != 0) {
            offset = (offset + alignment - 1) / alignment * alignment;
        }
        stream.resize(offset + size);
        if (data != nullptr) {
            std::memcpy(stream.data() + offset, data, size);
        }
        calls.push_back(fmt::format("stream {:#x} at {:#x}", size, offset));
        return {FakeBuffer(kStreamBuffer), FakeHandle<vk::Buffer>(kStreamBuffer), offset,
                stream_backing};
    }
    Vulkan::OwnedBuffer GetOwnedBuffer(Vulkan::OwnedBufferKind kind) override {
        switch (kind) {
        case Vulkan::OwnedBufferKind::PageTable:
            return {FakeBuffer(kPageTable), FakeHandle<vk::Buffer>(kPageTable), 0x8000};
        case Vulkan::OwnedBufferKind::FaultBuffer:
            calls.push_back("fault buffer used");
            return {FakeBuffer(kFaultBuffer), FakeHandle<vk::Buffer>(kFaultBuffer), 0x2000};
        case Vulkan::OwnedBufferKind::Gds:
            return {FakeBuffer(kGds), FakeHandle<vk::Buffer>(kGds), 0x10000};
        }
        return {};
    }
    bool IsMapped(uint64_t address, uint64_t size) override {
        return size != 0 && ClampToMapped(address, size) == size;
    }
    bool ReadGuest(uint64_t address, void* out, uint64_t size) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        std::memcpy(out, arena.data() + (address - arena_base), size);
        return true;
    }
    uint32_t CaptureState() override { return capture_state; }
    void CaptureBuffer(uint64_t stage_hash, uint32_t slot, uint64_t address, const void* data,
                       uint64_t size) override {
        calls.push_back(fmt::format("capture {:#x} {} {:#x}+{:#x}{}", stage_hash, slot, address,
                                    size, data ? " bytes" : ""));
    }
    std::array<uint32_t, 4> ReadBufferSharp(const Shader::BufferBinding& binding,
                                            const Shader::Info&) override {
        return binding.sharp_dwords;
    }
    void SetBufferWriteTag(uint64_t tag) override { write_tag = tag; }

    // Calls that start with `prefix`.
    std::vector<std::string> CallsStarting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& call : calls) {
            if (call.starts_with(prefix)) {
                out.push_back(call);
            }
        }
        return out;
    }

private:
    static uint64_t Id(const VideoCore::Buffer* buffer) {
        return reinterpret_cast<uint64_t>(buffer);
    }
};

// A V# with the fields the bindings read.
inline std::array<uint32_t, 4> Sharp(uint64_t base, uint32_t stride, uint32_t records,
                                     uint32_t data_format = 4, uint32_t number_format = 7) {
    const uint64_t word0 = (base & ((uint64_t{1} << 40) - 1)) | (uint64_t{stride & 0x3FFF} << 48);
    return {static_cast<uint32_t>(word0), static_cast<uint32_t>(word0 >> 32), records,
            ((number_format & 7) << 12) | ((data_format & 0xF) << 15)};
}

} // namespace BindingFakes
