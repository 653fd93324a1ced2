#pragma once
// A page manager over a recording protection call and a rasterizer stand-in whose fault paths
// drop the faulting page's watchers, as the caches' invalidation and readback do.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "video_core/page_manager.h"
#include "video_core/page_manager_rasterizer.h"

namespace page_manager_test {

constexpr uint64_t P = 4096;

struct ProtectCall {
    uint64_t address, size;
    int permission;
    bool operator==(const ProtectCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ProtectCall& c) {
    return os << "{" << std::hex << c.address << ", " << c.size << std::dec << ", " << c.permission
              << "}";
}

class RecordingImpl : public VideoCore::PageManager::Impl {
public:
    explicit RecordingImpl(VideoCore::TrackedRange range = {}) : Impl(range) {}
    // Updates of unrelated regions protect concurrently.
    void Protect(uint64_t address, uint64_t size, int permission) override {
        std::lock_guard lock(mutex);
        calls.push_back({address, size, permission});
    }
    std::mutex mutex;
    std::vector<ProtectCall> calls;
};

// Faults on a thread that sets this drop one watcher of the faulting page, as the caches'
// invalidation and readback do; faults elsewhere leave the watchers alone.
inline thread_local bool t_fault_drops_watcher = false;

class StandInRasterizer : public VideoCore::PageManagerRasterizer {
public:
    bool IsGpuThread() const override { return gpu_thread; }
    bool IsMapped(uint64_t address, uint64_t size) const override {
        return address >= mapped_begin && address + size <= mapped_end;
    }
    bool OnWriteFault(uint64_t address, bool on_gpu_thread) override {
        write_faults.fetch_add(1);
        last_address = address;
        last_gpu_thread = on_gpu_thread;
        if (!IsMapped(address, 8)) {
            return false;
        }
        if (t_fault_drops_watcher) {
            manager->UpdatePageWatchers<false, true>(address & ~(P - 1), P);
        }
        return true;
    }
    bool ReadMemory(uint64_t address, uint64_t size, bool on_gpu_thread) override {
        read_faults.fetch_add(1);
        last_address = address;
        last_gpu_thread = on_gpu_thread;
        last_read_size = size;
        if (!IsMapped(address, size)) {
            return false;
        }
        if (t_fault_drops_watcher) {
            manager->UpdatePageWatchers<false, false>(address & ~(P - 1), P);
        }
        return true;
    }

    VideoCore::PageManager* manager = nullptr;
    uint64_t mapped_begin = 0, mapped_end = ~0ull;
    bool gpu_thread = false;
    std::atomic<bool> last_gpu_thread{false};
    std::atomic<int> write_faults{0}, read_faults{0};
    std::atomic<uint64_t> last_address{0}, last_read_size{0};
};

struct Fixture {
    StandInRasterizer rasterizer;
    RecordingImpl* impl;
    VideoCore::PageManager manager;
    explicit Fixture(VideoCore::TrackedRange range = {})
        : Fixture(std::make_unique<RecordingImpl>(range)) {}
    explicit Fixture(std::unique_ptr<RecordingImpl> owned)
        : impl(owned.get()), manager(&rasterizer, std::move(owned)) {
        rasterizer.manager = &manager;
    }
};

} // namespace page_manager_test
