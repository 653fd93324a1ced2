#pragma once
// A page-file-backed section whose pages appear in several views at once.
// Every call returns 0 on success or the host's error code.
#include <cstdint>

#include "platform/virtual_memory.h"

namespace Platform {

struct SharedSection {
    int64_t handle = -1;
    uint64_t size = 0;
};

// A section of size bytes; pages take host memory only once touched or committed.
uint32_t CreateSharedSection(uint64_t size, SharedSection& out);
void CloseSharedSection(SharedSection& section);

// A read-write view of [offset, offset + size) at an address the host chooses.
uint32_t MapSectionAnywhere(const SharedSection& section, uint64_t offset, uint64_t size,
                            void** out);
// A view of [offset, offset + size) at exactly address, replacing what is there.
uint32_t MapSectionFixed(const SharedSection& section, uint64_t address, uint64_t offset,
                         uint64_t size, HostProtection protection);
uint32_t UnmapSectionView(void* view, uint64_t size);

// Backs [offset, offset + size) with host memory now.
uint32_t CommitSectionRange(const SharedSection& section, uint64_t offset, uint64_t size);
// Drops the backing of [offset, offset + size); the bytes read as zero afterwards.
uint32_t DiscardSectionRange(const SharedSection& section, uint64_t offset, uint64_t size);

} // namespace Platform
