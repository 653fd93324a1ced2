#pragma once
// Counts read and write watchers per 4 KiB guest page and turns them into host page
// protection, gathering neighbouring pages into as few protection calls as possible.
#include <cstdint>
#include <memory>

#include "common/spin_lock.h"
#include "video_core/buffer_cache/page_bits.h"

namespace VideoCore {

class PageManagerRasterizer;

constexpr uint64_t kTrackedPageBits = 12;
constexpr uint64_t kTrackedRegionBits = 22;
constexpr uint64_t kPagesPerRegion = 1ull << (kTrackedRegionBits - kTrackedPageBits);
static_assert(kPagesPerRegion == PageBits::kPages);
// Guest addresses at or above this have no page state; they are refused with a stop.
constexpr uint64_t kTrackedAddressLimit = 1ull << 40;

// The addresses a page table covers, both ends 4 MiB aligned: the guest's whole space by
// default. Logic tests give a small range of their own (anywhere in the host's space), so that
// the table stays small and the range can lie where sanitizers leave room.
struct TrackedRange {
    uint64_t base = 0;
    uint64_t size = kTrackedAddressLimit;
};

struct PageState {
    uint8_t write_watchers;
    uint8_t read_watchers;
    // Permission: bit 0 read, bit 1 write.
    int Protection() const {
        return read_watchers > 0 ? 0 : write_watchers > 0 ? 1 : 3;
    }
    // Removes one watcher of the kind; stops when there is none.
    uint8_t AddDelta(bool write);
};

class PageManager {
public:
    // Page states and locks; the host protection call is the part a subclass supplies.
    class Impl {
    public:
        explicit Impl(TrackedRange range = {});
        virtual ~Impl();
        virtual void OnMap(uint64_t address, uint64_t size) {}
        virtual void Protect(uint64_t address, uint64_t size, int permission) = 0;

        const TrackedRange& Range() const { return range; }
        // Whether every byte of [address, address + size) has a page state.
        bool Covers(uint64_t address, uint64_t size) const {
            return address >= range.base && address - range.base < range.size &&
                   size <= range.size - (address - range.base);
        }
        // By absolute page and region number, inside the covered range.
        PageState& State(uint64_t page) { return page_states.get()[page - first_page]; }
        SpinLock& RegionLock(uint64_t region) { return region_locks[region - first_region]; }

    private:
        struct FreeDeleter {
            void operator()(PageState* p) const;
        };
        TrackedRange range;
        uint64_t first_page;
        uint64_t first_region;
        std::unique_ptr<PageState, FreeDeleter> page_states;
        std::unique_ptr<SpinLock[]> region_locks;
    };

    // The running game's page manager: whole guest range, protection through the runtime.
    explicit PageManager(PageManagerRasterizer* rasterizer);
    PageManager(PageManagerRasterizer* rasterizer, std::unique_ptr<Impl> impl);
    ~PageManager();

    void OnGpuMap(uint64_t address, uint64_t size) { impl->OnMap(address, size); }

    template <bool add, bool write>
    void UpdatePageWatchers(uint64_t address, uint64_t size);
    template <bool add, bool write>
    void UpdatePageWatchersForRegion(uint64_t base, const PageBits& mask);

    // Fault callback: true when the fault was the GPU side's and has been dealt with, or when
    // another thread opened the page after the fault (the access then simply runs again).
    bool OnAccessFault(uint64_t fault_address, bool is_write, uint64_t instruction_pointer);

    // Makes this page manager the one the process's access faults go to (the rasterizer's);
    // false, and nothing changes, when another one already is. Its destructor lets go.
    bool ReceiveProcessFaults();
    // What the GPU bridge hands every access fault the runtime offers it: the receiving page
    // manager's OnAccessFault, false while there is none.
    static bool OnProcessFault(uint64_t fault_address, bool is_write,
                               uint64_t instruction_pointer);
    // The instruction pointer of the last access fault seen, bit 63 set for a write; reset to 0.
    static uint64_t TakeLastGpuFault();

    // For the frame statistics; the two times only while DUSKREND_FRAME_STATS is on.
    struct FaultStatistics {
        uint64_t gpu_thread_faults;
        uint64_t read_faults;
        uint64_t write_fault_ns;
        uint64_t read_fault_ns;
        // Faults on a page whose watch denied the access, handed to the rasterizer.
        uint64_t protection_faults;
    };
    static FaultStatistics ReadFaultStatistics();

    Impl& Implementation() { return *impl; }

private:
    void LockRegions(uint64_t first, uint64_t end);
    void UnlockRegions(uint64_t first, uint64_t end);

    PageManagerRasterizer* rasterizer;
    std::unique_ptr<Impl> impl;
};

// Host protection of guest pages as the runtime applies it (flags: bit 0 read, bit 1 write).
// The runtime hands it over through the GPU bridge before the GPU side starts.
using GuestProtectFunction = void (*)(uint64_t address, uint64_t size, uint32_t flags);
void SetGuestProtection(GuestProtectFunction protect);

// The implementation of the running game: protection changes go to the runtime's guest memory,
// so they never grant more than the game itself asked for.
class SignalImpl final : public PageManager::Impl {
public:
    using Impl::Impl;
    void Protect(uint64_t address, uint64_t size, int permission) override;
};

} // namespace VideoCore
