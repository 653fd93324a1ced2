/*
 * Gets a vertex stage's fetch-shader layout from a registered callback and reads the 4-dword
 * descriptor of each attribute on request. The callback must be set before a stage with a fetch
 * shader is parsed, or the assertion fails. Descriptor lookups start from the snapshot user data
 * when there is one, else from the live record.
 */
#include "shader_recompiler/pending_fetch_shader.h"

#include <atomic>
#include <cstring>
#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"

namespace Shader {

namespace {
std::atomic<PendingFetchShaderSource> g_source{nullptr};
}

void SetPendingFetchShaderSource(PendingFetchShaderSource source) {
    g_source.store(source, std::memory_order_release);
}

std::optional<ParsedFetchShader> ParseFetchShader(const Info& info) {
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    // Pairs with the release store, so whatever the setter wrote before registering is visible to
    // the source.
    const PendingFetchShaderSource source = g_source.load(std::memory_order_acquire);
    ASSERT_MSG(source != nullptr,
               "The fetch-shader parser is not built yet: shader {:#x} calls a fetch shader",
               info.pgm_hash);
    return source(info);
}

std::array<uint32_t, 4> GetSharp(const FetchAttribute& attribute, const Info& info) {
    const std::span<const uint32_t> user_data = FindSnapshotUserData(info).value_or(info.user_data);
    const uint32_t* table = user_data.data();
    size_t table_words = user_data.size();
    if (attribute.sgpr_base != kFetchSharpInUserData) {
        // Register numbers come from the guest's fetch shader: both address words must exist.
        ASSERT_MSG(attribute.sgpr_base + 1u < user_data.size(),
                   "vertex-buffer table address at user-data word {} of {}", attribute.sgpr_base,
                   user_data.size());
        // The low address word comes first, and bits 48 and up are dropped: words 0x00001000 and
        // 0xABCD0012 give 0x1200001000.
        const uint64_t address =
            (user_data[attribute.sgpr_base] | (uint64_t{user_data[attribute.sgpr_base + 1]} << 32)) &
            ((uint64_t{1} << 48) - 1);
        // Guest memory is mapped at its own addresses in this process.
        table = reinterpret_cast<const uint32_t*>(address);
        // The table's length is unknown here, so the check below limits just reads from user data,
        // where 16 words allow offsets up to 12.
        table_words = SIZE_MAX;
    }
    ASSERT_MSG(attribute.dword_offset + 4u <= table_words,
               "vertex-buffer descriptor at user-data word {} of {}", attribute.dword_offset,
               table_words);
    std::array<uint32_t, 4> sharp;
    std::memcpy(sharp.data(), table + attribute.dword_offset, sizeof(sharp));
    return sharp;
}

} // namespace Shader
