#pragma once
// Address-space reservation, fixed placement and protection on the host.
// Every call returns 0 on success or the host's error code.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

enum class HostProtection : uint32_t {
    NoAccess,
    ReadOnly,
    ReadWrite,
    Execute,
    ExecuteRead,
    ExecuteReadWrite,
};

// The error code that ReserveAddressRange returns when part of the range is taken.
uint32_t AddressInUseError();

// Holds [base, base + size) without backing and without access; fails rather than
// replacing anything already there.
uint32_t ReserveAddressRange(uint64_t base, uint64_t size);

// Turns [base, base + size) back into reserved, inaccessible address space, whatever
// was mapped there; the contents of any view there are no longer reachable through it.
uint32_t ResetToReserved(uint64_t base, uint64_t size);

// Private zero-filled memory at exactly base; fails rather than replacing anything.
uint32_t AllocateFixed(uint64_t base, uint64_t size, HostProtection protection);

// Gives [base, base + size) back to the host entirely.
uint32_t ReleaseAddressRange(uint64_t base, uint64_t size);

uint32_t ProtectRange(uint64_t base, uint64_t size, HostProtection protection);

// Private zero-filled memory wherever the host places it; null on failure. With prefault the
// pages are taken at once instead of one fault per page.
void* AllocateAnywhere(uint64_t size, HostProtection protection, bool prefault);

// Address space wherever the host places it, without backing and without access; null on failure.
void* ReserveAnywhere(uint64_t size);

// Takes the pages of writable [base, base + size) at once. Only a speed-up: hosts that
// cannot do it leave the pages to fault in one by one. False when the host will not do it for
// this mapping (an interrupted call is not that: it may be asked again).
bool PrefaultWritable(uint64_t base, uint64_t size);

// Size and alignment of the host's large pages for anonymous memory.
inline constexpr uint64_t kHugePageSize = 2ull << 20;

// Asks the host to back [base, base + size) with large pages where it allows them (best used
// on a kHugePageSize-aligned range, before the pages are first touched). Only a speed-up:
// hosts without them keep ordinary pages.
void AdviseHugePages(uint64_t base, uint64_t size);

enum class PieceKind : uint32_t { Module, Mapped, Private };

// A piece of the address space that something already occupies.
struct OccupiedPiece {
    uint64_t start = 0;
    uint64_t end = 0; // exclusive
    PieceKind kind = PieceKind::Private;
    std::string module_name; // file name of a loaded module, else empty
    HostProtection protection = HostProtection::NoAccess;
};

// The occupied pieces overlapping [start, end), clipped to it, in ascending order.
uint32_t QueryOccupiedPieces(uint64_t start, uint64_t end, std::vector<OccupiedPiece>& out);

// Copies size bytes from address into out without faulting: false when any of them is not
// mapped readable.
bool ReadMemorySafely(void* out, uint64_t address, uint64_t size);

} // namespace Platform
