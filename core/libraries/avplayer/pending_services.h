#pragma once
// Services of other subsystems that the movie player needs and that are not built yet. Each
// keeps the final service's arguments and says so when reached; the subsystem that builds the
// service replaces the call and deletes the seam here.
#include <cstddef>
#include <cstdint>

namespace Libraries::AvPlayer {

// Seam for guest_path_to_host (the guest mount table). Answers 2, "no mount", after saying
// that the mount table is not built, so a movie opened by guest path fails to open.
int pending_guest_path_to_host(const char* guest_path, char* host_path, size_t size);

// Seam for Core::MemoryManager::InvalidateMemory: the GPU side would refresh its copy of a
// movie frame the CPU has just written. Says once that it is not built.
void pending_invalidate_memory(uint64_t address, uint64_t size);

} // namespace Libraries::AvPlayer
