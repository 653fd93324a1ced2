#pragma once
// The pipeline cache's on-demand disk state shared by its start-up, its destructor and the
// program lookup: the prefetch thread's hand-over and the pipeline-binary conversion thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"

namespace Vulkan {

// Bit 60 of the runtime core's mask: disk shaders off; bit 61: no pipeline-binary conversion.
inline constexpr uint64_t kDisableDiskShaders = 1ull << 60;
inline constexpr uint64_t kDisableBinaryConversion = 1ull << 61;

// One stored permutation as read from the store.
struct PipelineCache::ProgramBlobs {
    uint32_t permutation = 0;
    std::vector<uint8_t> metadata;
    std::vector<uint32_t> spirv;
};

struct PipelineCache::ShaderPrefetch {
    std::mutex lock;
    tsl::robin_map<uint64_t, std::vector<ProgramBlobs>> ready;
    tsl::robin_set<uint64_t> claimed;
    std::jthread thread;
};

struct PipelineCache::BinaryConversion {
    std::jthread thread;
};

// Registers a read record's stored walker code, and its own record's: empty when both are
// taken, else why the record is refused (stored code runs in the process, so only the
// walker's own instruction forms are taken).
std::string AttachStoredWalkers(Shader::Info& info, StageMetadata& meta);

// '1', 't' or 'y' first.
bool EnvStartsTrue(const char* value);

} // namespace Vulkan
