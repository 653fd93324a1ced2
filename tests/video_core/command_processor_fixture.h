#pragma once
// A command processor over a guest arena mapped through the runtime's guest memory: packets may
// name addresses inside it; everything around it is unmapped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/interrupt_table.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "tests/runtime_memory/guest_memory_fixture.h"
#include "tests/support/fake_rasterizer.h"
#include "tests/support/pm4_writer.h"
#include "video_core/amdgpu/liverpool.h"
#include "tests/support/hang_bound.h"

namespace CommandProcessorTesting {

using AmdGpu::Liverpool;
using AmdGpu::PM4ItOpcode;
using TestSupport::FakeRasterizer;
using TestSupport::Pm4Writer;
namespace Reg = AmdGpu::Reg;

// Something another thread makes true, waited for with a timeout instead of a sleep.
class Event {
public:
    void Notify(const std::function<void()>& change = {}) {
        std::scoped_lock lock{mutex};
        if (change) {
            change();
        }
        cv.notify_all();
    }
    bool WaitFor(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = TestSupport::kHangBound) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, timeout, ready);
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
};

// For conditions nothing notifies: yields (never sleeps) until true or the timeout passes.
inline bool SpinUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds timeout = TestSupport::kHangBound) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class CommandProcessorTest : public GuestRangeTest {
public:
    static constexpr uint64_t kArenaSize = 0x10000;
    static constexpr uint32_t kCpuAndGpuReadWrite =
        kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite;
    // Room for the blocks of MapBlock, after the arena's section bytes and before Unmapped().
    static constexpr uint64_t kBlockSize = 0x4000;

protected:
    void SetUp() override {
        // Semaphore addresses have 40 bits, as guest addresses do: the range lies below 1 TiB.
        const uint64_t size = range_size();
        void* probe = mmap(reinterpret_cast<void*>(0x8000000000ull), size + kMiB, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        munmap(probe, size + kMiB);
        base_ = (reinterpret_cast<uint64_t>(probe) + kMiB - 1) & ~(kMiB - 1);
        end_ = base_ + size;
        ASSERT_LT(end_, 1ull << 40);
        unsetenv("DUSKREND_DMEM_MB");
        guest_memory_reset_for_test(base_, end_);
        reset_direct_memory_for_test();
        arena_ = base_ + kMiB;
        // As the game maps what its command buffers name: the CPU and the GPU read and write.
        map_fixed(arena_, kArenaSize, 0, kCpuAndGpuReadWrite);
        std::memset(Arena(0), 0, kArenaSize);
        // The stop tests run the stopping code in a fresh process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    void TearDown() override {
        liverpool_.reset();
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }

public:
    Liverpool& Make(FakeRasterizer* fake = nullptr) {
        liverpool_ = std::make_unique<Liverpool>();
        if (fake != nullptr) {
            liverpool_->AttachRasterizer(fake);
        }
        return *liverpool_;
    }

    // Host pointer and guest address of a byte of the arena.
    uint8_t* Arena(uint64_t offset) const {
        return reinterpret_cast<uint8_t*>(arena_ + offset);
    }
    uint64_t At(uint64_t offset) const {
        return arena_ + offset;
    }
    uint32_t Word(uint64_t offset) const {
        uint32_t value;
        std::memcpy(&value, Arena(offset), 4);
        return value;
    }
    uint64_t Word64(uint64_t offset) const {
        uint64_t value;
        std::memcpy(&value, Arena(offset), 8);
        return value;
    }
    // An address nothing is mapped at.
    uint64_t Unmapped() const {
        return arena_ + 4 * kArenaSize;
    }
    // Maps block `index` (0-7) of 16 KiB with the game's protection bits beside the arena, and
    // answers its guest address.
    uint64_t MapBlock(uint32_t index, uint32_t protection) {
        const uint64_t address = arena_ + 2 * kArenaSize + index * kBlockSize;
        return map_fixed(address, kBlockSize, kArenaSize + index * kBlockSize, protection);
    }

    // Copies a command buffer into the arena, as the game's buffers live in guest memory.
    std::span<const uint32_t> Place(const Pm4Writer& writer, uint64_t offset) {
        std::memcpy(Arena(offset), writer.words.data(), writer.words.size() * 4);
        return {reinterpret_cast<const uint32_t*>(Arena(offset)), writer.words.size()};
    }

    uint64_t arena_ = 0;
    std::unique_ptr<Liverpool> liverpool_;
};

// `Base` (a CommandProcessorTest) run on the command-processor thread: counts GpuIdle
// interrupts, waits for an idle pass and runs functions between packets.
template <typename Base>
class IdleWatchingTest : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        Platform::InterruptTable::Instance().Register(
            Platform::InterruptId::GpuIdle,
            [this](Platform::InterruptId) { idle_event.Notify([this] { ++idles; }); }, this);
    }
    void TearDown() override {
        this->liverpool_.reset();
        Platform::InterruptTable::Instance().Unregister(Platform::InterruptId::GpuIdle, this);
        Base::TearDown();
    }

    // Waits until a pass has ended with nothing queued.
    bool WaitIdle(Liverpool& lp) {
        return idle_event.WaitFor([&] {
            return lp.idle.load() != 0 && lp.queued_submissions.load() == 0 && idles > 0;
        });
    }
    // Runs a function on the command-processor thread and waits for it.
    void Sync(Liverpool& lp) {
        bool ran = false;
        lp.SendCommand([&] { ran = true; }, true);
        EXPECT_TRUE(ran);
    }

    Event idle_event;
    std::atomic<int> idles{0};
};

} // namespace CommandProcessorTesting
