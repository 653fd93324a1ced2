#pragma once
// The game's own buffer-copy compute shader, recognised by its program hash and carried out by
// the rasterizer instead of dispatched: its copy commands are read from guest memory, merged into
// groups that share one buffer-cache lookup, and recorded as Vulkan buffer copies or, for groups
// of 8 or more dword-aligned copies, as one dispatch of a built-in copy shader.
#include <cstdint>
#include <span>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/transfer/vk_binding_services.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

inline constexpr uint64_t kCopyShaderProgramHash = 0xFEFEBF9F;
// A copy command: target element index, source element index, element count minus 1.
inline constexpr uint32_t kCopyCommandBytes = 12;
inline constexpr uint64_t kDefaultCopyMergeBytes = 65536;
// Groups with fewer copies are recorded as Vulkan buffer copies.
inline constexpr uint32_t kMinShaderCopies = 8;
// Bit of the switched-off optimisations that keeps every group on Vulkan buffer copies.
inline constexpr uint64_t kDisableCopyShader = 1ull << 43;
// The copy shader's work-group width.
inline constexpr uint32_t kCopyShaderGroupSize = 64;

// DUSKREND_COPY_MERGE_KB's value (null when unset) in bytes.
uint64_t CopyMergeLimitFrom(const char* value);
// The same, read once per process.
uint64_t CopyMergeLimit();

// Copies [first, first + count) of a list, and the byte spans of their sources and targets.
struct CopyGroup {
    uint32_t first = 0;
    uint32_t count = 0;
    uint64_t source_begin = 0;
    uint64_t source_end = 0;
    uint64_t target_begin = 0;
    uint64_t target_end = 0;
    bool operator==(const CopyGroup&) const = default;
};
// Front to back: a copy joins the open group while both spans, with it, stay within `limit`;
// a group's first copy is never compared with the limit.
void GroupCopies(std::span<const vk::BufferCopy> copies, uint64_t limit,
                 std::vector<CopyGroup>& groups);

// Appends one copy per command of the `count` commands at `address` whose bytes are mapped
// guest memory; `element` is the element size in bytes, every product taken in 32 bits. The
// commands past mapped memory are dropped with one error line; answers how many.
uint64_t ReadCopyCommands(BindingServices& services, uint64_t address, uint32_t count,
                          uint32_t element, std::vector<vk::BufferCopy>& copies);
// Removes the copies whose source (from `source`) or target (from `target`) range is not wholly
// mapped guest memory, with an error line for each (the first eight, then a count).
void DropUnmappedCopies(BindingServices& services, uint64_t source, uint64_t target,
                        std::vector<vk::BufferCopy>& copies);

// The built-in copy shader: 64 invocations per group; group x copies region x (four u32:
// source dword, target dword, dword count, 0) from binding 0 to binding 1; binding 2 holds the
// regions and the push constant their count.
std::vector<uint32_t> CopyShaderSpirv();

// The pipeline of the built-in copy shader, made on first use and kept with its owner.
class CopyShaderPipeline {
public:
    explicit CopyShaderPipeline(vk::Device device) : device(device) {}
    ~CopyShaderPipeline();
    CopyShaderPipeline(const CopyShaderPipeline&) = delete;
    CopyShaderPipeline& operator=(const CopyShaderPipeline&) = delete;

    // Creates the objects the first time; a driver failure stops the process.
    void Ensure();
    vk::Pipeline Handle() const { return pipeline; }
    vk::PipelineLayout Layout() const { return layout; }

private:
    vk::Device device;
    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout layout{};
    vk::Pipeline pipeline{};
};

// One dispatch of the copy shader over `region_count` regions. Bracketed by full barriers while
// DUSKREND_FULL_BARRIERS is on.
struct MultiCopyCommand {
    vk::Pipeline pipeline;
    vk::PipelineLayout layout;
    vk::Buffer source;
    vk::Buffer target;
    vk::Buffer regions;
    vk::DeviceSize source_offset, source_range;
    vk::DeviceSize target_offset, target_range;
    vk::DeviceSize regions_offset, regions_range;
    uint32_t region_count;
    bool full_barriers;

    void operator()(vk::CommandBuffer cmd) const;
};

// What the replacement records through besides the binding services.
class CopyShaderRecorder {
public:
    virtual ~CopyShaderRecorder() = default;
    virtual void CopyBuffer(const BoundBuffer& source, const BoundBuffer& target,
                            std::span<const vk::BufferCopy> copies) = 0;
    // The device's minStorageBufferOffsetAlignment.
    virtual uint64_t StorageAlignment() const = 0;
    // The profiler's timestamp and the end of the open rendering pass.
    virtual void BeforeMultiCopy() = 0;
    virtual void FlushBarriers() = 0;
    // Records the command; pipeline, layout and the full-barrier switch are the recorder's.
    virtual void RecordMultiCopy(MultiCopyCommand command) = 0;
};

// The recorder of the running rasterizer: the runtime's copies and barriers, the scheduler.
class RuntimeCopyShaderRecorder final : public CopyShaderRecorder {
public:
    RuntimeCopyShaderRecorder(const Instance& instance, Scheduler& scheduler, Runtime& runtime);
    void CopyBuffer(const BoundBuffer& source, const BoundBuffer& target,
                    std::span<const vk::BufferCopy> copies) override;
    uint64_t StorageAlignment() const override;
    void BeforeMultiCopy() override;
    void FlushBarriers() override;
    void RecordMultiCopy(MultiCopyCommand command) override;

private:
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    CopyShaderPipeline pipeline;
};

// One group of copies between two obtained buffers (offsets within them): with the copy shader
// when every offset and size is a multiple of 4, else as Vulkan buffer copies.
void MultiCopy(BindingServices& services, CopyShaderRecorder& recorder, const BoundBuffer& source,
               const BoundBuffer& target, std::span<const vk::BufferCopy> copies);

// False when `info` is not the recognised copy shader (the caller dispatches it); otherwise its
// `group_count_x` commands are carried out or recorded and the answer is true.
bool ExecuteCopyShaderHLE(const Shader::Info& info, uint32_t group_count_x,
                          BindingServices& services, CopyShaderRecorder& recorder,
                          uint64_t disabled_mask);

} // namespace Vulkan
