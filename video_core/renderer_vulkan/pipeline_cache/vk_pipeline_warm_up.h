#pragma once
// The pipeline warm-up's state: stages prepared by the background reader and shared by the
// pipelines that use them, the entries and results the GPU thread takes over, and the counters
// of the profile lines.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <tsl/robin_map.h>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_warm_up_pool.h"

namespace Vulkan {

// The fetch data a background build takes from its stages in slot order: the last stage that
// has some, so that a later stage without any does not drop the vertex input.
std::optional<Shader::ParsedFetchShader> PickWarmUpFetchShader(
    std::span<const std::optional<Shader::ParsedFetchShader>* const> slots);

struct PipelineCache::WarmStage {
    WarmStage() = default;
    ~WarmStage();
    WarmStage(const WarmStage&) = delete;
    WarmStage& operator=(const WarmStage&) = delete;

    vk::Device device;
    std::unique_ptr<Program> program;
    Shader::StageSpecialization specialization;
    // The permutation's own record, when it binds by one.
    std::shared_ptr<Shader::Info> own_info;
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    uint64_t permutation = 0;
    vk::ShaderModule module{};
    bool settled = false;
    bool module_owned_elsewhere = false;
    Program* program_for_pipeline = nullptr;
    vk::ShaderModule module_for_pipeline{};
};

struct WarmUpEntry {
    int64_t enqueued = 0;
    bool compute = false;
    GraphicsPipelineKey key{};
    PipelineCreationRecord record;
    ComputePipelineKey compute_key = 0;
    std::array<std::shared_ptr<PipelineCache::WarmStage>, kMaxShaderStages> stages;
};

// One queued build: what the worker reads, copied on the GPU thread.
struct WarmUpBuild {
    int64_t enqueued = 0;
    bool compute = false;
    GraphicsPipelineKey key{};
    PipelineCreationRecord record;
    ComputePipelineKey compute_key = 0;
    std::array<Program*, kMaxShaderStages> programs{};
    // The records the stages bind by: a permutation's own or its program's.
    std::array<const Shader::Info*, kMaxShaderStages> finals{};
    std::array<std::unique_ptr<Shader::Info>, kMaxShaderStages> info_copies;
    std::array<const Shader::Info*, kMaxShaderStages> infos{};
    std::array<Shader::RuntimeInfo, kMaxShaderStages> runtime_infos{};
    std::array<vk::ShaderModule, kMaxShaderStages> modules{};
    std::optional<Shader::ParsedFetchShader> fetch_shader;
};

struct WarmUpResult {
    GraphicsPipelineKey key{};
    ComputePipelineKey compute_key = 0;
    std::unique_ptr<GraphicsPipeline> graphics;
    std::unique_ptr<ComputePipeline> compute;
    // The programs' own records, which the pipeline points at once taken over.
    std::array<const Shader::Info*, kPipelineStages> final_infos{};
};

struct PipelineCache::BackgroundWarmUp {
    tsl::robin_map<uint64_t, std::shared_ptr<WarmStage>> entries;
    std::mutex read_lock;
    std::deque<WarmUpEntry> read_queue;
    std::mutex done_lock;
    std::deque<WarmUpResult> done_queue;
    std::atomic<uint32_t> total{0};
    std::atomic<uint32_t> processed{0};
    std::atomic<bool> reading{true};
    std::atomic<bool> cancel{false};
    std::atomic<uint64_t> reader_wall_ns{0}, entries_ns{0}, shader_io_ns{0}, modules_ns{0},
        read_queue_ns{0}, build_queue_ns{0}, builds_ns{0};
    std::atomic<uint32_t> read{0}, modules_created{0}, submitted{0}, completed{0};
    uint64_t pump_ns = 0;
    uint64_t pump_max_ns = 0;
    uint64_t gap_max_ns = 0;
    uint32_t batches = 0;
    bool finished = false;
    uint32_t loaded = 0;
    uint32_t threads = 0;
    int64_t start = 0;
    int64_t last_batch = 0;
    int64_t last_pump = 0;
    int64_t last_progress_line = 0;
    // Last: its workers end before anything they touch goes.
    std::unique_ptr<WarmUpPool> pool;
};

} // namespace Vulkan
