#pragma once
// Seams for the sharp readers, which are not built yet: the per-thread stage register snapshots
// and the descriptor readers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace Shader {

struct Info;
struct BufferBinding;
struct ImageBinding;

// The calling thread's snapshot of the stage's user data, captured by the rasterizer before it
// records a draw. Until the snapshot table exists nothing captures one: this says so once and
// gives no snapshot, so callers read the record's live user data.
std::optional<std::span<const uint32_t>> FindSnapshotUserData(const Info& info);

// The buffer descriptor (V#) and image descriptor (T#) of a binding. Until the sharp readers
// exist only descriptors that the binding holds whole are served (no dword read from user
// data); a binding that needs user data stops and says that the readers are not built.
std::array<uint32_t, 4> GetBufferSharp(const BufferBinding& binding, const Info& info);
std::array<uint32_t, 8> GetImageSharp(const ImageBinding& binding, const Info& info);

} // namespace Shader
