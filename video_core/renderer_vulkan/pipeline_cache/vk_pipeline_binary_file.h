#pragma once
// "GPB1" pipeline-binary files: the driver's binaries of one graphics pipeline, either embedded
// (kind 1) or as references (kind 2) to content-addressed files in the "shared" sub-folder.
// Every file ends in an XXH3-64 of the bytes before it; unreadable, damaged or foreign files are
// treated as missing. Files are replaced by one rename of a complete temporary file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace Vulkan {

inline constexpr uint32_t kPipelineBinaryMagic = 0x31425047; // "GPB1"
inline constexpr uint32_t kPipelineBinaryEmbedded = 1;
inline constexpr uint32_t kPipelineBinaryReferences = 2;
inline constexpr size_t kPipelineBinaryMaxKey = 32;
inline constexpr size_t kPipelineBinaryMaxEntries = 32;
inline constexpr size_t kPipelineBinaryMaxFile = 0x4000000;

struct PipelineBinaryEntry {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    uint64_t data_hash = 0; // filled when read from a reference file
};

struct PipelineBinaryFile {
    uint32_t kind = 0;
    uint64_t name_prefix = 0;
    std::vector<uint8_t> global_key;
    std::vector<uint8_t> pipeline_key;
    std::vector<PipelineBinaryEntry> entries;
    bool valid = false;
};

// Process-wide counters of the cache (times in steady-clock nanoseconds).
struct PipelineBinaryStats {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> compiled{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> saved{0};
    std::atomic<uint64_t> cache_errors{0};
    std::atomic<uint64_t> restore_time{0};
    std::atomic<uint64_t> restore_count{0};
    std::atomic<uint64_t> compile_time{0};
    std::atomic<uint64_t> compile_count{0};
    std::atomic<uint64_t> key_time{0};
    std::atomic<uint64_t> lookup_time{0};
    std::atomic<uint64_t> handle_time{0};
    std::atomic<uint64_t> driver_time{0}; // every pipeline creation call, disabled path included
    std::atomic<uint64_t> shared_written{0};
    std::atomic<uint64_t> already_shared{0};
    std::atomic<uint64_t> shared_bytes{0};
};
PipelineBinaryStats& PipelineBinaryCounters();
// The two statistics lines on standard output.
void PrintPipelineBinaryStats();

using BinaryBytes = std::span<const uint8_t>;

// Empty on refusal (key or entry sizes out of range, a kind-1 file past 64 MiB).
std::vector<uint8_t> SerializePipelineBinaries(BinaryBytes global_key, BinaryBytes pipeline_key,
                                               uint64_t name_prefix,
                                               std::span<const PipelineBinaryEntry> entries,
                                               uint32_t kind);
PipelineBinaryFile ParsePipelineBinaryFile(BinaryBytes bytes);
// The entries when the file is valid, its prefix is the expected one and both keys match.
std::optional<std::vector<PipelineBinaryEntry>> DecodePipelineBinaries(BinaryBytes bytes,
                                                                       BinaryBytes global_key,
                                                                       BinaryBytes pipeline_key,
                                                                       uint64_t expected_prefix);
// 1 byte to 64 MiB, else nothing.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path);
bool WriteFileAtomic(const std::filesystem::path& target, BinaryBytes bytes);

// folder / (pipeline key in lower-case hexadecimal) + ".bin".
std::filesystem::path CanonicalBinaryPath(const std::filesystem::path& folder,
                                          BinaryBytes pipeline_key);
std::filesystem::path SharedBinaryPath(const std::filesystem::path& folder, BinaryBytes global_key,
                                       BinaryBytes binary_key, uint64_t data_hash);
// Prefixed files of the folder for this pipeline key: (path, prefix), in listing order. The
// folder's index is built once per process.
std::vector<std::pair<std::filesystem::path, uint64_t>> PrefixedBinaryCandidates(
    const std::filesystem::path& folder, BinaryBytes pipeline_key);

// Reference entries get their data from the shared files; any missing or damaged one fails all.
std::optional<std::vector<PipelineBinaryEntry>> LoadPipelineBinaries(
    const std::filesystem::path& path, BinaryBytes global_key, BinaryBytes pipeline_key,
    uint64_t expected_prefix);
// Kind 1 at `path` when the toggle mask's bit 61 is set, else shared files plus a reference file.
bool SavePipelineBinaries(const std::filesystem::path& path, BinaryBytes global_key,
                          BinaryBytes pipeline_key, uint64_t name_prefix,
                          std::span<const PipelineBinaryEntry> entries);
bool SavePipelineBinariesShared(const std::filesystem::path& path, BinaryBytes global_key,
                                BinaryBytes pipeline_key, uint64_t name_prefix,
                                std::span<const PipelineBinaryEntry> entries);
// Turns the folder's embedded files into reference files: (files converted, bytes freed).
std::pair<uint64_t, uint64_t> ConvertPipelineBinariesToShared(const std::filesystem::path& folder,
                                                              const std::function<bool()>& stop);

} // namespace Vulkan
