#pragma once
// Seams for the sharp readers' per-thread stage register snapshots, which are not built yet.
#include <cstdint>
#include <optional>
#include <span>

namespace Shader {

struct Info;

// The calling thread's snapshot of the stage's user data, captured by the rasterizer before it
// records a draw. Until the snapshot table exists nothing captures one: this says so once and
// gives no snapshot, so callers read the record's live user data.
std::optional<std::span<const uint32_t>> FindSnapshotUserData(const Info& info);

} // namespace Shader
