#pragma once
// The vertex fetch shader of a vertex-like stage: which attributes it loads from which vertex
// buffers into which VGPRs, recognised from its instruction pattern (its code is never
// translated). Parses are cached per thread; a snapshot lets a compile job answer from the
// state captured earlier instead of live guest memory.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <boost/container/small_vector.hpp>

namespace Shader {

struct Info;

struct FetchAttribute {
    uint8_t semantic = 0;     // the vertex input location (Param0 + semantic)
    uint8_t dest_vgpr = 0;    // first VGPR that receives the attribute
    uint8_t num_elements = 0; // 1 to 4
    uint8_t sgpr_base = 0;    // user-data register holding the V# table's address; 104: none
    uint8_t dword_offset = 0; // of the V# in that table (or in the user data)
    // 0 the vertex index, 1 and 2 the instance index over step rate 0 or 1, 3 the instance index
    uint8_t index_vgpr = 0;
    uint8_t inst_offset = 0;  // bytes added to the V#'s base
    uint8_t data_format = 0;  // TBUFFER loads: replaces the V#'s when not 0
    uint8_t num_format = 0;

    // The first six bytes identify an attribute.
    bool operator==(const FetchAttribute& other) const {
        return semantic == other.semantic && dest_vgpr == other.dest_vgpr &&
               num_elements == other.num_elements && sgpr_base == other.sgpr_base &&
               dword_offset == other.dword_offset && index_vgpr == other.index_vgpr;
    }
};
static_assert(sizeof(FetchAttribute) == 9);

inline constexpr uint8_t kFetchSharpInUserData = 104;
inline constexpr uint8_t kNoFetchOffsetSgpr = 0xFF;
// Longest fetch shader read: 32 attributes need well under a kilobyte.
inline constexpr uint32_t kMaxFetchShaderBytes = 4096;
// Bit of the runtime's disabled-optimizations mask that turns off reuse of cached parses.
inline constexpr uint64_t kDisableFetchShaderCache = 2;

struct ParsedFetchShader {
    uint32_t size = 0; // bytes up to and including S_SETPC_B64
    // Inline room for the usual few attributes: a cached parse is copied out without allocating.
    boost::container::small_vector<FetchAttribute, 8> attributes;
    uint8_t vertex_offset_sgpr = kNoFetchOffsetSgpr;   // added to VGPR 0
    uint8_t instance_offset_sgpr = kNoFetchOffsetSgpr; // added to VGPR 3

    bool operator==(const ParsedFetchShader&) const = default;
};

// A stage's fetch shader as captured for a later compile job.
struct FetchShaderSnapshot {
    const Info* info = nullptr;
    std::optional<ParsedFetchShader> parse;
    std::vector<std::array<uint32_t, 4>> sharps; // one V# per attribute, in order

    // Fills the snapshot from the live state; the calling thread must not be inside a scope
    // of a snapshot for the same `info`.
    static void Capture(FetchShaderSnapshot& snapshot, const Info& info);
};

// Makes `snapshot` the calling thread's current one for its lifetime; scopes nest.
class FetchShaderSnapshotScope {
public:
    explicit FetchShaderSnapshotScope(const FetchShaderSnapshot& snapshot);
    ~FetchShaderSnapshotScope();
    FetchShaderSnapshotScope(const FetchShaderSnapshotScope&) = delete;
    FetchShaderSnapshotScope& operator=(const FetchShaderSnapshotScope&) = delete;

private:
    const FetchShaderSnapshot* previous;
};

// The guest words a stage's fetch-shader parse and its V#s were read from: the code's address,
// its words up to S_SETPC_B64 and each attribute's V#. While they are the same, so are the parse
// and the V#s.
struct FetchShaderWords {
    bool usable = false;  // false: nothing can be proved (a snapshot scope or a failed parse)
    bool present = false; // the stage has a fetch shader
    uint64_t address = 0;
    boost::container::small_vector<uint32_t, 32> code;
    boost::container::small_vector<FetchAttribute, 8> attributes;
    boost::container::small_vector<std::array<uint32_t, 4>, 8> sharps;
};
// Reads them for `info` now.
void CaptureFetchShaderWords(const Info& info, FetchShaderWords& out);
// Whether `info` reads the same words now as when `saved` was captured.
bool SameFetchShaderWords(const Info& info, const FetchShaderWords& saved);
// Whether `info`'s fetch shader has the address and code `saved` was captured from, so that it
// parses to `saved.attributes`; the V#s are not compared.
bool SameFetchShaderCode(const Info& info, const FetchShaderWords& saved);

// Nothing for a stage without a fetch shader, and nothing (with an error naming the address)
// for one that cannot be read from mapped guest memory or does not follow the pattern.
std::optional<ParsedFetchShader> ParseFetchShader(const Info& info);

// The parse of the code at `address` without cache or snapshot; `error` gets the reason when
// nothing is returned.
std::optional<ParsedFetchShader> ParseFetchShaderAt(uint64_t address, std::string* error);

// The attribute's V#, read from the stage's user data or the table it points to; the null
// buffer when the table is outside the user data or unmapped.
std::array<uint32_t, 4> GetSharp(const FetchAttribute& attribute, const Info& info);

// The destination selects (x, y, z, w) of a V#'s dword 3 as the fetch applies them: adjusted
// for the single-channel, 11_11_10 and 10_10_10_2 data formats.
std::array<uint32_t, 4> FetchDestinationSelects(uint32_t sharp_word3);

// Empties the calling thread's parse cache.
void ClearFetchShaderCache();
// Parses the calling thread has made (cache misses included, hits not).
uint64_t FetchShaderParseCount();

} // namespace Shader
