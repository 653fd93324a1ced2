// Random copy commands, V#s and group counts through the copy-shader replacement, against fake
// binding services over a small mapped arena, under AddressSanitizer and UBSan: only mapped
// bytes are read, every copy lies inside the ranges obtained for its group, every command of
// mapped memory with a non-empty copy is carried out once, and the shader's regions rebuild
// their copies inside the ranges they are bound with.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shader_recompiler/info.h"
#include "tests/support/fuzz_words.h"
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "copy shader: %s\n", what);
    std::abort();
}

using Input = TestSupport::FuzzWords;

constexpr uint64_t kArena = 0x10000;
constexpr uint64_t kSourceBase = 0x100000;
constexpr uint64_t kTargetBase = 0x200000;
constexpr uint64_t kWindowBase = 0x100000; // the most a window may be: the two then meet
// Guest ranges come back in one buffer at their address minus this.
constexpr uint64_t kBias = 0x1000;

struct Range {
    uint64_t offset = 0;
    uint64_t size = 0;
};

class Services final : public Vulkan::BindingServices {
public:
    std::vector<uint8_t> arena;
    std::vector<uint8_t> stream;
    Range source, target;
    uint32_t obtains = 0;

    // The copies' source and target lie in mapped windows of this size at their bases.
    uint64_t window = kWindowBase;

    uint64_t ClampToMapped(uint64_t address, uint64_t size) override {
        for (const uint64_t start : {kSourceBase, kTargetBase}) {
            if (address >= start && address < start + window) {
                return std::min<uint64_t>(size, start + window - address);
            }
        }
        if (address < kArena || address >= kArena + arena.size()) {
            return 0;
        }
        return std::min<uint64_t>(size, kArena + arena.size() - address);
    }
    Vulkan::BoundBuffer ObtainBuffer(uint64_t address, uint32_t size, bool written,
                                     bool) override {
        if (size == 0) {
            Fail("an empty range was obtained");
        }
        (written ? target : source) = {address - kBias, size};
        ++obtains;
        return {nullptr, vk::Buffer{}, address - kBias};
    }
    bool HasPendingBufferAccess(const VideoCore::Buffer*, uint64_t, uint64_t, bool) override {
        return false;
    }
    void TrackBufferAccess(const VideoCore::Buffer*, uint64_t, uint64_t, uint64_t,
                           uint64_t) override {}
    void InvalidateMemoryFromGPU(uint64_t, uint64_t) override {}
    void EndImageDrawUse(uint32_t) override {}
    Vulkan::BoundBuffer StreamBytes(const void* data, uint64_t size, uint64_t) override {
        stream.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return {nullptr, vk::Buffer{}, 0};
    }
    Vulkan::OwnedBuffer GetOwnedBuffer(Vulkan::OwnedBufferKind) override { return {}; }
    bool IsMapped(uint64_t address, uint64_t size) override {
        return size != 0 && ClampToMapped(address, size) == size;
    }
    bool ReadGuest(uint64_t address, void* out, uint64_t size) override {
        if (!IsMapped(address, size)) {
            Fail("a read past mapped memory");
        }
        if (address >= kArena && address < kArena + arena.size()) {
            std::memcpy(out, arena.data() + (address - kArena), size);
        } else {
            std::memset(out, 0, size); // the copy windows hold zeros
        }
        return true;
    }
    uint32_t CaptureState() override { return 0; }
    void CaptureBuffer(uint64_t, uint32_t, uint64_t, const void*, uint64_t) override {}
    std::array<uint32_t, 4> ReadBufferSharp(const Shader::BufferBinding& binding,
                                            const Shader::Info&) override {
        return binding.sharp_dwords;
    }
    void SetBufferWriteTag(uint64_t) override {}
};

void CheckInside(const vk::BufferCopy& copy, const Range& source, const Range& target) {
    if (copy.size == 0 || copy.srcOffset < source.offset ||
        copy.srcOffset + copy.size > source.offset + source.size ||
        copy.dstOffset < target.offset ||
        copy.dstOffset + copy.size > target.offset + target.size) {
        Fail("a copy outside the ranges obtained for its group");
    }
}

class Recorder final : public Vulkan::CopyShaderRecorder {
public:
    explicit Recorder(Services& services) : services(services) {}
    uint64_t copies = 0;

    void CopyBuffer(const Vulkan::BoundBuffer&, const Vulkan::BoundBuffer&,
                    std::span<const vk::BufferCopy> list) override {
        for (const vk::BufferCopy& copy : list) {
            CheckInside(copy, services.source, services.target);
        }
        copies += list.size();
    }
    uint64_t StorageAlignment() const override { return 64; }
    void BeforeMultiCopy() override {}
    void FlushBarriers() override {}
    void RecordMultiCopy(Vulkan::MultiCopyCommand command) override {
        if (command.region_count < Vulkan::kMinShaderCopies ||
            command.regions_range != uint64_t{command.region_count} * 16 ||
            services.stream.size() != command.regions_range) {
            Fail("the regions do not match the command");
        }
        if (command.source_offset % 64 != 0 || command.target_offset % 64 != 0 ||
            command.source_offset + 64 <= services.source.offset ||
            command.target_offset + 64 <= services.target.offset) {
            Fail("a binding starts at an unaligned offset or too far below its range");
        }
        for (uint32_t i = 0; i < command.region_count; ++i) {
            uint32_t region[4];
            std::memcpy(region, services.stream.data() + i * 16, 16);
            const vk::BufferCopy copy{command.source_offset + uint64_t{region[0]} * 4,
                                      command.target_offset + uint64_t{region[1]} * 4,
                                      uint64_t{region[2]} * 4};
            CheckInside(copy, services.source, services.target);
            if (copy.srcOffset + copy.size > command.source_offset + command.source_range ||
                copy.dstOffset + copy.size > command.target_offset + command.target_range ||
                region[3] != 0) {
                Fail("a region outside its binding");
            }
        }
        copies += command.region_count;
    }

private:
    Services& services;
};

std::array<uint32_t, 4> Sharp(uint64_t base, uint32_t stride) {
    const uint64_t word0 = (base & ((uint64_t{1} << 40) - 1)) | (uint64_t{stride & 0x3FFF} << 48);
    return {static_cast<uint32_t>(word0), static_cast<uint32_t>(word0 >> 32), 1, 0};
}

// Commands somewhere in, before or across the arena's end, or anywhere.
uint64_t CommandBase(Input& in, uint64_t arena_size) {
    switch (in.Below(4)) {
    case 0:
        return 0;
    case 1:
        return kArena + in.Below(static_cast<uint32_t>(arena_size + 64));
    case 2:
        return kArena - 24 + in.Below(48);
    default:
        return (uint64_t{in.Word()} << 8) ^ in.Word();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    Services services;
    services.arena.resize(in.Below(0x800) + 1);
    Shader::Info info;
    info.pgm_hash = Vulkan::kCopyShaderProgramHash;
    const uint64_t commands = CommandBase(in, services.arena.size());
    // Small strides mostly, so that groups of 8 aligned copies come up.
    const uint32_t stride = in.Below(2) ? 4 * in.Below(5) : in.Below(0x4000);
    for (const auto& [base, element] :
         {std::pair{commands, 12u}, {kSourceBase, stride}, {kTargetBase, stride}}) {
        Shader::BufferBinding binding;
        binding.sharp_dwords = Sharp(base, element);
        info.buffers.push_back(binding);
    }
    // Mostly all of it mapped; else copies may leave it and are dropped.
    services.window = in.Below(2) ? kWindowBase : in.Below(static_cast<uint32_t>(kWindowBase));
    const uint32_t groups = in.Below(8) == 0 ? in.Word() : in.Below(64);
    const uint64_t mask = in.Below(4) == 0 ? Vulkan::kDisableCopyShader : 0;
    for (uint8_t& byte : services.arena) {
        byte = static_cast<uint8_t>(in.Word() % 4 == 0 ? in.Word() : in.Below(4));
    }

    // What a careful reader finds: the whole commands in mapped memory with a non-empty copy
    // whose source and target lie in mapped memory.
    uint64_t expected = 0;
    if (commands != 0) {
        const uint64_t whole = services.ClampToMapped(commands, uint64_t{groups} * 12) / 12;
        for (uint64_t i = 0; i < whole; ++i) {
            std::array<uint32_t, 3> command;
            services.ReadGuest(commands + i * 12, command.data(), 12);
            const uint64_t bytes = uint32_t{stride * (command[2] + 1)};
            const uint64_t from = uint32_t{stride * command[1]};
            const uint64_t to = uint32_t{stride * command[0]};
            // A copy may leave its own window and land in mapped memory beyond it.
            expected += bytes != 0 && services.IsMapped(kSourceBase + from, bytes) &&
                        services.IsMapped(kTargetBase + to, bytes);
        }
    }
    Recorder recorder{services};
    if (!Vulkan::ExecuteCopyShaderHLE(info, groups, services, recorder, mask)) {
        Fail("the recognised shader was not carried out");
    }
    if (recorder.copies != expected) {
        Fail("a copy was lost or repeated");
    }
    return 0;
}
