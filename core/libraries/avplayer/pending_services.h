#pragma once
// Services of other subsystems that the movie player needs and that are not built yet. Each
// keeps the final service's arguments and says so when reached; the subsystem that builds the
// service replaces the call and deletes the seam here.
#include <cstddef>
#include <cstdint>

namespace Libraries::AvPlayer {

// Seam for Core::MemoryManager::InvalidateMemory: the GPU side would refresh its copy of a
// movie frame the CPU has just written. Says once that it is not built.
void pending_invalidate_memory(uint64_t address, uint64_t size);

} // namespace Libraries::AvPlayer
