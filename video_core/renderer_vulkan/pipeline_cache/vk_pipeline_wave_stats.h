#pragma once
// Wave statistics of created pipelines (DUSKREND_WAVE_STATS): per-shader register use, a summary
// of wave sizes, and up to three disassembly dumps per statistics key.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

struct WaveExecutable {
    vk::ShaderStageFlags stages;
    uint32_t subgroup_size = 0;
};

// The fields of one AMD shader-statistics record that the report prints.
struct WaveShaderStats {
    uint32_t physical_vgprs = 0;
    uint32_t available_vgprs = 0;
    uint32_t used_vgprs = 0;
    uint32_t physical_sgprs = 0;
    uint32_t used_sgprs = 0;
    uint64_t lds_bytes = 0;
    uint32_t workgroup[3] = {};
};

// What a report asks the driver about one pipeline; tests answer in its place.
class WaveStatsQueries {
public:
    virtual ~WaveStatsQueries() = default;
    // Nothing when the query failed.
    virtual std::optional<std::vector<WaveExecutable>> Executables() = 0;
    virtual bool HasShaderInfo() const = 0;
    virtual std::optional<WaveShaderStats> Statistics(vk::ShaderStageFlagBits stage) = 0;
    virtual std::vector<uint8_t> Disassembly(vk::ShaderStageFlagBits stage) = 0;
};

// The process-wide counts; one per process in the runtime, one per test in tests.
struct WaveStatsBook {
    std::mutex mutex;
    std::map<std::string, uint32_t> dumps_per_key;
    std::map<std::pair<std::string, uint32_t>, uint32_t> executables_per_pair;
    uint32_t pipelines = 0;

    static WaveStatsBook& Process();
};

// "Fragment_vgpr128_1_64.txt" for key "{ Fragment }/vgpr128", dump 1, subgroup size 64.
std::string WaveDumpFileName(const std::string& key, uint32_t ordinal, uint32_t subgroup_size,
                             std::optional<uint32_t> physical_vgprs);

// Reports one pipeline: dumps into `dump_folder` (created when a dump is written) and the
// summary line to `out`.
void ReportWaveStats(WaveStatsBook& book, WaveStatsQueries& queries, bool is_compute,
                     const std::filesystem::path& dump_folder, std::FILE* out);

// The driver's answers for one pipeline.
std::unique_ptr<WaveStatsQueries> MakeDeviceWaveStatsQueries(vk::Device device,
                                                             vk::Pipeline pipeline,
                                                             bool amd_shader_info);

} // namespace Vulkan
