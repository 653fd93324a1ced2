#pragma once
// The disk shader store's records: the compute and graphics key records, the per-permutation
// metadata record (with an XXH3 of its SPIR-V and of itself), and their names in the store.
// Every reader refuses short, damaged or foreign records with false; nothing stops the process.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/serdes.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace Vulkan {

struct PipelineCreationRecord;

// 6: version 5's layout followed by the record's own XXH3. Version 5 records (written before
// the checksum) are still read, with their field checks only.
inline constexpr uint32_t kKeyRecordVersion = 6;
inline constexpr uint32_t kKeyRecordVersionUnsealed = 5;
inline constexpr uint32_t kKeyRecordGraphics = 0;
inline constexpr uint32_t kKeyRecordCompute = 1;
// 9: version 7's layout, then the permutation's own record when it has one (a marker and a
// second info block), the SPIR-V's XXH3 and the record's own XXH3. Version 8 (no own record)
// is still read.
inline constexpr uint32_t kMetadataVersion = 9;
inline constexpr uint32_t kMetadataVersionWithoutOwnRecord = 8;
inline constexpr uint64_t kFetchShaderMarker = 40;
inline constexpr size_t kGraphicsKeyRecordBase = 1600; // without auxiliary SPIR-V words

// 45 with the AMD shader extensions switched off (DUSKREND_AMD_PATHS_OFF 0x100), else 13.
uint32_t ShaderVariantFor(uint16_t amd_paths_off);
// The current process's variant, computed once.
uint32_t CurrentShaderVariant();

std::string ComputeKeyBlobName(uint64_t key);
std::string GraphicsKeyBlobName(uint64_t key_hash);
std::string MetadataBlobName(uint64_t stage_hash);
std::string SpirvBlobName(uint64_t program_hash, uint64_t permutation);

std::vector<uint8_t> BuildComputeKeyRecord(uint64_t key);
std::vector<uint8_t> BuildGraphicsKeyRecord(const GraphicsPipelineKey& key,
                                            const PipelineCreationRecord& record);
std::vector<uint8_t> BuildMetadataRecord(const Shader::Info& info,
                                         const Shader::StageSpecialization& spec,
                                         uint64_t stage_hash, uint64_t permutation,
                                         std::span<const uint32_t> spirv, uint32_t variant,
                                         const Shader::Info* own_info = nullptr);

// A stored key record's version and kind. On success `archive` holds the record without its
// checksum, its cursor after the kind; `why` says what was refused otherwise.
bool OpenKeyRecord(std::vector<uint8_t> bytes, Serialization::Archive& archive, uint32_t& kind,
                   const char*& why);

// After the version and kind: the key and the creation record (pointers cleared, no discard
// stage). False for a short record or one whose fields cannot come from a pipeline build: more
// than 32 entries in use, vertex inputs that do not fit together, a foreign multisample state or
// more samples than the key's, auxiliary words that are not SPIR-V.
bool ReadGraphicsKeyRecord(Serialization::Archive& archive, GraphicsPipelineKey& key,
                           PipelineCreationRecord& record);

struct StageMetadata {
    uint64_t permutation = 0;
    uint64_t spirv_hash = 0;
    Shader::StageSpecialization spec;
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    // The stored walker code (registered by the caller), empty when the stage has none.
    std::vector<uint8_t> walker_code;
    // The permutation's own record (a later translation that reads other user data than the
    // program's first), with its walker code; null when it binds by the program's record.
    std::shared_ptr<Shader::Info> own_info;
    std::vector<uint8_t> own_walker_code;
};

// A whole metadata record into `info` (fixed part, flattened user data) and `out`. False for
// another version or variant, a damaged record (its own XXH3), a resource-set text with another
// character than '0' and '1', or an info whose lists or stages are out of range.
bool ReadStageMetadata(Serialization::Archive& archive, uint32_t variant, Shader::Info& info,
                       StageMetadata& out);

// The SPIR-V header's magic and a word count that holds it, and the stored XXH3 of the words.
bool SpirvMatches(std::span<const uint32_t> words, uint64_t expected_hash);
uint64_t HashSpirv(std::span<const uint32_t> words);

} // namespace Vulkan
