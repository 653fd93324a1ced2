/*
 * Asks the driver how a pipeline was compiled and folds the answers into counts shared by the
 * pipelines reported to the same book. ReportWaveStats takes the executables from the query
 * interface, builds a key from the stages and, where known, the physical VGPR count, and writes a
 * few disassembly files per key. It then counts the key together with its subgroup size and prints
 * a summary when a new pair appears or at every 256th pipeline. The book's mutex is held from the
 * first count to the summary.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_wave_stats.h"

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace Vulkan {

namespace {

// The bit whose shader the statistics describe: compute for a compute pipeline, else the
// latest stage of the executable.
std::optional<vk::ShaderStageFlagBits> QueriedStage(vk::ShaderStageFlags stages, bool is_compute) {
    if (is_compute) {
        return vk::ShaderStageFlagBits::eCompute;
    }
    // The first match wins, so an executable holding both vertex and fragment stages is described
    // by its fragment shader. No match yields nothing, and the report then skips statistics and
    // dumps but still counts the executable.
    constexpr std::array kOrder = {
        vk::ShaderStageFlagBits::eCompute,  vk::ShaderStageFlagBits::eFragment,
        vk::ShaderStageFlagBits::eGeometry, vk::ShaderStageFlagBits::eTessellationEvaluation,
        vk::ShaderStageFlagBits::eTessellationControl, vk::ShaderStageFlagBits::eVertex,
    };
    for (const vk::ShaderStageFlagBits bit : kOrder) {
        if (stages & bit) {
            return bit;
        }
    }
    return std::nullopt;
}

class DeviceWaveStatsQueries final : public WaveStatsQueries {
public:
    DeviceWaveStatsQueries(vk::Device device_, vk::Pipeline pipeline_, bool amd_)
        : device{device_}, pipeline{pipeline_}, amd{amd_} {}

    std::optional<std::vector<WaveExecutable>> Executables() override {
        const vk::PipelineInfoKHR info{.pipeline = pipeline};
        std::vector<vk::PipelineExecutablePropertiesKHR> properties;
        vk::Result result;
        // The first call gets the count and the second fills the array. If the list grew in
        // between, the second returns eIncomplete and both calls run again; the resize after it
        // drops entries the driver did not fill.
        do {
            uint32_t count = 0;
            result = device.getPipelineExecutablePropertiesKHR(&info, &count, nullptr);
            if (result != vk::Result::eSuccess) {
                return std::nullopt;
            }
            properties.resize(count);
            result = device.getPipelineExecutablePropertiesKHR(&info, &count, properties.data());
            properties.resize(count);
        } while (result == vk::Result::eIncomplete);
        if (result != vk::Result::eSuccess) {
            return std::nullopt;
        }
        std::vector<WaveExecutable> executables;
        for (const vk::PipelineExecutablePropertiesKHR& p : properties) {
            executables.push_back({p.stages, p.subgroupSize});
        }
        return executables;
    }
    bool HasShaderInfo() const override { return amd; }
    std::optional<WaveShaderStats> Statistics(vk::ShaderStageFlagBits stage) override {
        const std::vector<uint8_t> bytes = Query(stage, vk::ShaderInfoTypeAMD::eStatistics);
        // A reply shorter than the record is refused, as the copy below would read past its end.
        // The copy goes through memcpy because the bytes are a plain buffer, not an object of the
        // record's type.
        if (bytes.size() < sizeof(vk::ShaderStatisticsInfoAMD)) {
            return std::nullopt;
        }
        vk::ShaderStatisticsInfoAMD record;
        std::memcpy(&record, bytes.data(), sizeof(record));
        WaveShaderStats stats;
        stats.physical_vgprs = record.numPhysicalVgprs;
        stats.available_vgprs = record.numAvailableVgprs;
        stats.used_vgprs = record.resourceUsage.numUsedVgprs;
        stats.physical_sgprs = record.numPhysicalSgprs;
        stats.used_sgprs = record.resourceUsage.numUsedSgprs;
        stats.lds_bytes = record.resourceUsage.ldsUsageSizeInBytes;
        for (uint32_t i = 0; i < 3; ++i) {
            stats.workgroup[i] = record.computeWorkGroupSize[i];
        }
        return stats;
    }
    std::vector<uint8_t> Disassembly(vk::ShaderStageFlagBits stage) override {
        return Query(stage, vk::ShaderInfoTypeAMD::eDisassembly);
    }

private:
    std::vector<uint8_t> Query(vk::ShaderStageFlagBits stage, vk::ShaderInfoTypeAMD type) {
        std::vector<uint8_t> bytes;
        vk::Result result;
        // The same size-then-fill loop as in Executables, here in bytes. An error in either call
        // gives an empty vector, which Statistics rejects by its size check and the report treats
        // as no disassembly.
        do {
            size_t size = 0;
            result = device.getShaderInfoAMD(pipeline, stage, type, &size, nullptr);
            if (result != vk::Result::eSuccess) {
                return {};
            }
            bytes.resize(size);
            result = device.getShaderInfoAMD(pipeline, stage, type, &size, bytes.data());
            bytes.resize(size);
        } while (result == vk::Result::eIncomplete);
        return result == vk::Result::eSuccess ? bytes : std::vector<uint8_t>{};
    }

    vk::Device device;
    vk::Pipeline pipeline;
    bool amd;
};

} // namespace

WaveStatsBook& WaveStatsBook::Process() {
    // Constructed on the first call, and C++ makes that construction happen once even when threads
    // race to it.
    static WaveStatsBook book;
    return book;
}

std::string WaveDumpFileName(const std::string& key, uint32_t ordinal, uint32_t subgroup_size,
                             std::optional<uint32_t> physical_vgprs) {
    // The register suffix is cut off here and added again from `physical_vgprs`; a key without one
    // is used whole, because substr accepts npos as a length. With "{ Vertex | Fragment }/vgpr64",
    // ordinal 1, subgroup size 32 and 64 registers, spaces and braces vanish, the bar becomes an
    // underscore, and the result is "Vertex_Fragment_vgpr64_1_32.txt".
    const std::string stem = key.substr(0, key.find("/vgpr"));
    std::string name;
    for (const char c : stem) {
        if (c == ' ' || c == '{' || c == '}') {
            continue;
        }
        name += c == '|' || c == '/' ? '_' : c;
    }
    name += physical_vgprs ? fmt::format("_vgpr{}", *physical_vgprs) : "_vgprNA";
    return fmt::format("{}_{}_{}.txt", name, ordinal, subgroup_size);
}

void ReportWaveStats(WaveStatsBook& book, WaveStatsQueries& queries, bool is_compute,
                     const std::filesystem::path& dump_folder, std::FILE* out) {
    const std::optional<std::vector<WaveExecutable>> executables = queries.Executables();
    if (!executables) {
        return;
    }
    // Taken after the executables query, but held through the statistics queries and file writes,
    // so concurrent reports neither share a dump ordinal nor mix their counts.
    std::scoped_lock lock{book.mutex};
    bool new_pair = false;
    for (const WaveExecutable& executable : *executables) {
        std::string key = vk::to_string(executable.stages);
        const std::optional<vk::ShaderStageFlagBits> stage =
            QueriedStage(executable.stages, is_compute);
        if (stage && queries.HasShaderInfo()) {
            std::string text = "stats unavailable";
            const std::optional<WaveShaderStats> stats = queries.Statistics(*stage);
            if (stats) {
                // The suffix makes the same stages with different register counts separate entries
                // in both maps. Without statistics the key stays the bare stage text.
                key += fmt::format("/vgpr{}", stats->physical_vgprs);
                text = fmt::format("physical vgprs {}, available {}, used {}; physical sgprs {}, "
                                   "used {}; lds {}; workgroup {}x{}x{}",
                                   stats->physical_vgprs, stats->available_vgprs,
                                   stats->used_vgprs, stats->physical_sgprs, stats->used_sgprs,
                                   stats->lds_bytes, stats->workgroup[0], stats->workgroup[1],
                                   stats->workgroup[2]);
            }
            uint32_t& dumps = book.dumps_per_key[key];
            // Counts of 0, 1 and 2 pass and become ordinals 1, 2 and 3. The count rises before the
            // disassembly is fetched, so an empty disassembly or an empty folder path also uses up
            // an ordinal.
            if (dumps <= 2) {
                const uint32_t ordinal = ++dumps;
                const std::vector<uint8_t> disassembly = queries.Disassembly(*stage);
                if (!disassembly.empty() && !dump_folder.empty()) {
                    // With an error code the call reports failure without throwing. If the folder
                    // cannot be made, the stream below fails to open and its writes do nothing.
                    std::error_code ignored;
                    std::filesystem::create_directories(dump_folder, ignored);
                    std::optional<uint32_t> vgprs;
                    if (stats) {
                        vgprs = stats->physical_vgprs;
                    }
                    std::ofstream file(dump_folder / WaveDumpFileName(key, ordinal,
                                                                      executable.subgroup_size,
                                                                      vgprs),
                                       std::ios::binary | std::ios::trunc);
                    file << "key " << key << "\n" << text << "\n";
                    file.write(reinterpret_cast<const char*>(disassembly.data()),
                               static_cast<std::streamsize>(disassembly.size()));
                }
            }
        }
        // Indexing inserts a zero for an unknown pair, which is how a first sighting is recognised
        // before the increment.
        uint32_t& seen = book.executables_per_pair[{key, executable.subgroup_size}];
        new_pair |= seen == 0;
        ++seen;
    }
    ++book.pipelines;
    if (book.pipelines % 256 == 0 || new_pair) {
        std::string summary;
        for (const auto& [pair, count] : book.executables_per_pair) {
            if (!summary.empty()) {
                summary += ", ";
            }
            // Three fragment executables with 128 registers at subgroup size 64 read "{ Fragment
            // }/vgpr128@64 x3".
            summary += fmt::format("{}@{} x{}", pair.first, pair.second, count);
        }
        std::fprintf(out, "GPU: wave sizes after %u pipelines: %s\n", book.pipelines,
                     summary.c_str());
    }
}

std::unique_ptr<WaveStatsQueries> MakeDeviceWaveStatsQueries(vk::Device device,
                                                             vk::Pipeline pipeline,
                                                             bool amd_shader_info) {
    return std::make_unique<DeviceWaveStatsQueries>(device, pipeline, amd_shader_info);
}

} // namespace Vulkan
