#pragma once
// Counts read and write watchers per 4 KiB guest page and turns them into host page
// protection, gathering neighbouring pages into as few protection calls as possible.
#include <cstdint>
#include <memory>

#include "common/spin_lock.h"
#include "video_core/buffer_cache/page_bits.h"

namespace VideoCore {

class RasterizerStandIn;

constexpr uint64_t kTrackedPageBits = 12;
constexpr uint64_t kTrackedRegionBits = 22;
constexpr uint64_t kPagesPerRegion = 1024;
// Guest addresses at or above this have no page state; they are refused with a stop.
constexpr uint64_t kTrackedAddressLimit = 1ull << 40;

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
        Impl();
        virtual ~Impl();
        virtual void OnMap(uint64_t address, uint64_t size) {}
        virtual void Protect(uint64_t address, uint64_t size, int permission) = 0;

        PageState& State(uint64_t page) { return page_states.get()[page]; }
        SpinLock& RegionLock(uint64_t region) { return region_locks[region]; }

    private:
        struct FreeDeleter {
            void operator()(PageState* p) const;
        };
        std::unique_ptr<PageState, FreeDeleter> page_states;
        std::unique_ptr<SpinLock[]> region_locks;
    };

    PageManager(RasterizerStandIn* rasterizer, std::unique_ptr<Impl> impl);
    ~PageManager();

    void OnGpuMap(uint64_t address, uint64_t size) { impl->OnMap(address, size); }

    template <bool add, bool write>
    void UpdatePageWatchers(uint64_t address, uint64_t size);
    template <bool add, bool write>
    void UpdatePageWatchersForRegion(uint64_t base, const PageBits& mask);

    // Fault callback: true when the fault was the GPU side's and has been dealt with.
    bool OnAccessFault(uint64_t fault_address, bool is_write, uint64_t instruction_pointer);

    Impl& Implementation() { return *impl; }

private:
    void LockRegions(uint64_t first, uint64_t end);
    void UnlockRegions(uint64_t first, uint64_t end);

    RasterizerStandIn* rasterizer;
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
