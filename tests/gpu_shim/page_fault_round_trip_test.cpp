// The access-fault round trip on guest memory: a host thread touches a page the GPU side
// watches, the runtime's fault handler offers the fault through its registry and the GPU
// bridge to the page manager, the rasterizer stand-in drops the watcher as the caches'
// invalidation does, the page opens and the access runs again. Faults that are not the GPU
// side's still end the process with the fault report.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "runtime/fault/fault_handler.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/startup/runtime_state.h"
#include "tests/runtime_memory/guest_memory_fixture.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_rasterizer.h"

namespace {

constexpr uint64_t P = 4096;
constexpr uint64_t kRegion = 4 * kMiB;
constexpr uint64_t k64K = 0x10000;
constexpr uint64_t kValue = 0x1122334455667788;

// Runs in the fault handler: records into fixed slots, no allocation.
class StandInRasterizer : public VideoCore::PageManagerRasterizer {
public:
    struct Fault {
        uint64_t address;
        bool is_write;
        std::thread::id thread;
    };

    bool IsGpuThread() const override { return false; }
    bool IsMapped(uint64_t address, uint64_t size) const override {
        return address >= mapped_begin && address + size <= mapped_end;
    }
    bool OnWriteFault(uint64_t address, bool gpu_thread) override {
        Record(address, true);
        if (!IsMapped(address, 8)) {
            return false;
        }
        manager->UpdatePageWatchers<false, true>(address & ~(P - 1), P);
        return true;
    }
    bool ReadMemory(uint64_t address, uint64_t size, bool gpu_thread) override {
        Record(address, false);
        if (!IsMapped(address, size)) {
            return false;
        }
        manager->UpdatePageWatchers<false, false>(address & ~(P - 1), P);
        return true;
    }

    VideoCore::PageManager* manager = nullptr;
    uint64_t mapped_begin = 0, mapped_end = 0;
    Fault faults[8] = {};
    std::atomic<int> fault_count{0};

private:
    void Record(uint64_t address, bool is_write) {
        const int at = fault_count.fetch_add(1);
        if (at < 8) {
            faults[at] = {address, is_write, std::this_thread::get_id()};
        }
    }
};

class PageFaultRoundTrip : public GuestRangeTest {
protected:
    static void SetUpTestSuite() { install_fault_handler(); }

    void SetUp() override {
        GuestRangeTest::SetUp();
        reset_direct_memory_for_test();
        Core::MemoryManager::Instance().DetachForTest();
        a_ = base_ + kMiB;
        map_fixed(a_, k64K, 0);
        map_fixed(a_ + k64K, 4 * P, k64K, kProtCpuRead); // the game's own read-only page
        rasterizer_.mapped_begin = a_;
        rasterizer_.mapped_end = a_ + k64K + 4 * P;

        const uint64_t table_base = base_ & ~(kRegion - 1);
        const uint64_t table_end = (end_ + kRegion - 1) & ~(kRegion - 1);
        manager_ = std::make_unique<VideoCore::PageManager>(
            &rasterizer_, std::make_unique<VideoCore::SignalImpl>(
                              VideoCore::TrackedRange{table_base, table_end - table_base}));
        rasterizer_.manager = manager_.get();
        ASSERT_TRUE(manager_->ReceiveProcessFaults());

        // As the start-up does it before the GPU side starts: protection goes through the
        // runtime's guest memory, so it never grants more than the game asked for.
        Core::ConnectGpuPageProtection();
        duskrend_gpu_clear_fault_handlers_for_test();
        duskrend_gpu_register_page_fault_handler();
        duskrend_gpu_register_page_fault_handler(); // once is enough
        set_runtime_gpu_started();
        VideoCore::PageManager::TakeLastGpuFault();
    }

    void TearDown() override {
        manager_.reset();
        duskrend_gpu_clear_fault_handlers_for_test();
        Core::MemoryManager::Instance().DetachForTest();
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }

    const VideoCore::PageState& State(uint64_t address) {
        return manager_->Implementation().State(address / P);
    }

    uint64_t a_ = 0;
    StandInRasterizer rasterizer_;
    std::unique_ptr<VideoCore::PageManager> manager_;
};

TEST_F(PageFaultRoundTrip, WatchedPageFaultsOpensAndTheAccessCompletes) {
    struct Case {
        const char* name;
        bool is_write;
        uint64_t offset;        // of the access; the watch covers the page before and after too
        const char* protected_; // host permissions while watched
    };
    const Case cases[] = {
        {"write to a write-watched page", true, P + 8, "r--"},
        {"read of a read-watched page", false, 5 * P + 16, "---"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rasterizer_.fault_count = 0;
        const uint64_t page = a_ + (c.offset & ~(P - 1));
        const uint64_t address = a_ + c.offset;
        const uint64_t before = c.is_write ? 0 : kValue;
        std::memcpy(host(c.offset), &before, sizeof(before));
        if (c.is_write) {
            manager_->UpdatePageWatchers<true, true>(page - P, 3 * P);
        } else {
            manager_->UpdatePageWatchers<true, false>(page - P, 3 * P);
        }
        ASSERT_EQ(host_perms_at(page).substr(0, 3), c.protected_);

        std::promise<uint64_t> seen;
        std::future<uint64_t> result = seen.get_future();
        std::thread accessor([&] {
            auto* word = reinterpret_cast<volatile uint64_t*>(address);
            if (c.is_write) {
                *word = kValue;
                seen.set_value(0);
            } else {
                const uint64_t value = *word;
                seen.set_value(value);
            }
        });
        const std::thread::id accessor_id = accessor.get_id();
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the access never completed";
            std::abort(); // a thread stuck in its fault cannot be joined
        }
        accessor.join();
        const uint64_t read = result.get();

        ASSERT_EQ(rasterizer_.fault_count, 1);
        EXPECT_EQ(rasterizer_.faults[0].address, address);
        EXPECT_EQ(rasterizer_.faults[0].is_write, c.is_write);
        EXPECT_EQ(rasterizer_.faults[0].thread, accessor_id);
        if (!c.is_write) {
            EXPECT_EQ(read, kValue);
        }
        uint64_t in_memory = 0;
        std::memcpy(&in_memory, host(c.offset), sizeof(in_memory));
        EXPECT_EQ(in_memory, kValue);

        // Only the faulting page opened; its neighbours stay watched and protected.
        EXPECT_EQ(host_perms_at(page).substr(0, 3), "rw-");
        EXPECT_EQ(host_perms_at(page - P).substr(0, 3), c.protected_);
        EXPECT_EQ(host_perms_at(page + P).substr(0, 3), c.protected_);
        EXPECT_EQ(State(page).write_watchers + State(page).read_watchers, 0);
        EXPECT_EQ(State(page + P).write_watchers + State(page + P).read_watchers, 1);

        const uint64_t last = VideoCore::PageManager::TakeLastGpuFault();
        EXPECT_EQ(last >> 63, c.is_write ? 1u : 0u);
        EXPECT_TRUE(Platform::AddressInProgramFile(last & ~(1ull << 63)))
            << std::hex << last; // the accessing instruction, in this program

        if (c.is_write) {
            manager_->UpdatePageWatchers<false, true>(page - P, P);
            manager_->UpdatePageWatchers<false, true>(page + P, P);
        } else {
            manager_->UpdatePageWatchers<false, false>(page - P, P);
            manager_->UpdatePageWatchers<false, false>(page + P, P);
        }
    }
}

TEST_F(PageFaultRoundTrip, FaultsThatAreNotTheGpuSidesStillEndTheProcess) {
    struct Case {
        const char* name;
        uint64_t offset;
        bool is_write;
        const char* report;
    };
    const Case cases[] = {
        // The page manager's counts allow these: the page is not GPU-mapped at all, or its
        // protection is the game's own. Retrying would fault forever.
        {"write to an unmapped guest page", 512 * 1024, true, "Fault: write access to "},
        {"read of an unmapped guest page", 512 * 1024, false, "Fault: read access to "},
        {"write to the game's read-only page", k64K + 8, true, "Fault: write access to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* word = reinterpret_cast<volatile uint64_t*>(a_ + c.offset);
        EXPECT_EXIT(
            {
                alarm(10); // a fault retried forever ends by the alarm, not by the report
                if (c.is_write) {
                    *word = kValue;
                } else {
                    (void)*word;
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(kFaultExitCode), c.report);
    }
}

} // namespace
