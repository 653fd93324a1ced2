#pragma once
// The descriptor readers: they rebuild a buffer (V#), image (T#) or sampler (S#) descriptor
// from a binding's literal dwords and the flat user-data buffer, at compile and at draw time.
// They allocate nothing, take no lock and never stop: an unresolved or invalid resource reads
// as a null descriptor. They read the calling thread's stage register snapshot for the Info
// when it holds one, the Info's live values otherwise.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace Shader {

struct Info;
struct BufferBinding;
struct ImageBinding;
struct SamplerBinding;

// One stage's registers as captured for a draw.
struct StageRegisterSnapshot {
    const Info* info = nullptr; // the key
    const uint32_t* user_data = nullptr;
    uint32_t user_data_count = 0;
    const uint32_t* flat_buffer = nullptr;
    uint32_t flat_buffer_count = 0;
    uint64_t code_address = 0;
};

inline constexpr uint32_t kMaxStageSnapshots = 6;

// The calling thread's table: the draw replay fills it for the stages of the draw it is about
// to record; threads that only compile leave the count at 0.
struct StageSnapshotTable {
    std::array<StageRegisterSnapshot, kMaxStageSnapshots> entries{};
    uint32_t count = 0;
};
StageSnapshotTable& CurrentStageSnapshots();

// The first entry of the calling thread's table keyed by `info`, or null.
const StageRegisterSnapshot* FindStageSnapshot(const Info& info);
// The snapshot's user data for `info`, when the calling thread holds one.
std::optional<std::span<const uint32_t>> FindSnapshotUserData(const Info& info);

inline constexpr std::array<uint32_t, 4> kNullBufferSharp{1, 0, 0, 0};
inline constexpr std::array<uint32_t, 8> kNullImageSharp{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
inline constexpr std::array<uint32_t, 8> kNullDepthImageSharp{0, 0x1C400000, 0, 0x90D00FAC,
                                                              0, 0, 0, 0};

std::array<uint32_t, 4> GetBufferSharp(const BufferBinding& binding, const Info& info);
// Always 8 dwords; a 4-dword descriptor is widened.
std::array<uint32_t, 8> GetImageSharp(const ImageBinding& binding, const Info& info);
std::array<uint32_t, 4> GetSamplerSharp(const SamplerBinding& binding, const Info& info);
// The 8 dwords of an image binding; false (and `out` untouched) when a location is unresolved
// or lies past the flat buffer.
bool ResolveImageSharpWords(const ImageBinding& binding, std::span<const uint32_t> flat_buffer,
                            std::array<uint32_t, 8>& out);

} // namespace Shader
