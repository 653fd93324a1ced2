// The command processor's queues under load from several threads at once: game threads submit
// and close frames while other threads send functions, waiting and not. Every submission runs
// once and every sent function runs once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/platform/interrupt_table.h"
#include "tests/support/pm4_writer.h"
#include "tests/video_core/fuzz/graphics_ring_fuzz_harness.h"
#include "video_core/amdgpu/liverpool.h"
#include "tests/support/hang_bound.h"

namespace {

using GraphicsRingFuzz::kArenaBase;

constexpr int kSubmitters = 3;
constexpr int kSubmissions = 150;
constexpr int kCommands = 150;

uint64_t ArenaWord64(uint64_t offset) {
    return std::atomic_ref<uint64_t>{*reinterpret_cast<uint64_t*>(kArenaBase + offset)}.load();
}

TEST(CommandProcessorThreads, SubmissionsAndSentFunctionsFromManyThreads) {
    GraphicsRingFuzz::ResetArena();
    std::mutex mutex;
    std::condition_variable cv;
    int idles = 0;
    int owner = 0;
    Platform::InterruptTable::Instance().Register(
        Platform::InterruptId::GpuIdle,
        [&](Platform::InterruptId) {
            std::scoped_lock lock{mutex};
            ++idles;
            cv.notify_all();
        },
        &owner);
    {
        AmdGpu::Liverpool lp;
        // Each submitter's buffer counts its runs in a semaphore of its own.
        std::vector<TestSupport::Pm4Writer> dcbs(kSubmitters);
        for (int s = 0; s < kSubmitters; ++s) {
            dcbs[s].SemaphoreSignal(kArenaBase + 0x8000 + 8 * s);
            dcbs[s].Packet(AmdGpu::PM4ItOpcode::IT_NUM_INSTANCES, {static_cast<uint32_t>(s)});
            dcbs[s].Filler();
        }
        std::atomic<int> waited_runs{0};
        int plain_runs = 0; // only the command-processor thread touches it
        std::vector<std::thread> threads;
        for (int s = 0; s < kSubmitters; ++s) {
            threads.emplace_back([&, s] {
                for (int i = 0; i < kSubmissions; ++i) {
                    lp.SubmitGraphics(dcbs[s].span(), {});
                    if (i % 50 == 49) {
                        lp.NotifySubmitDone();
                    }
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < kCommands; ++i) {
                lp.SendCommand([&] { waited_runs.fetch_add(1); }, true);
                lp.SendCommand([&] { ++plain_runs; }, false);
            }
        });
        for (std::thread& t : threads) {
            t.join();
        }
        // One more waiting send runs after every plain one queued before it.
        lp.SendCommand([] {}, true);
        std::unique_lock lock{mutex};
        ASSERT_TRUE(cv.wait_for(lock, TestSupport::kHangBound, [&] {
            return lp.queued_submissions.load() == 0 && lp.idle.load() == 1;
        }));
        lock.unlock();
        for (int s = 0; s < kSubmitters; ++s) {
            EXPECT_EQ(ArenaWord64(0x8000 + 8 * s), static_cast<uint64_t>(kSubmissions)) << s;
        }
        EXPECT_EQ(waited_runs.load(), kCommands);
        lp.SendCommand([&] { EXPECT_EQ(plain_runs, kCommands); }, true);
    }
    Platform::InterruptTable::Instance().Unregister(Platform::InterruptId::GpuIdle, &owner);
}

// Game threads map compute rings, ring them and unmap them again while the command processor
// runs their pieces: every piece runs once, a slot comes back only once its tasks are done, and
// no vqid is ever held by two mappers at once. A vqid is free for anyone once it is unmapped, so
// a second unmap is only tried while the ring's own piece still holds the slot (the unmap
// twice of a finished ring is the single-threaded tests'): each piece first waits on a
// semaphore that the command processor itself signals from a sent function.
TEST(CommandProcessorThreads, ComputeRingsMappedRungAndUnmappedFromManyThreads) {
    GraphicsRingFuzz::ResetArena();
    constexpr int kMappers = 4;
    constexpr int kRounds = 100;
    {
        AmdGpu::Liverpool lp;
        // Each mapper's ring waits at a gate of its own, then counts its pieces in a semaphore.
        std::vector<std::span<const uint32_t>> rings;
        const auto gate = [](int m) { return kArenaBase + 0xA100 + 8 * m; };
        for (int m = 0; m < kMappers; ++m) {
            TestSupport::Pm4Writer ring;
            ring.SemaphoreWait(gate(m));
            ring.SemaphoreSignal(kArenaBase + 0xA000 + 8 * m);
            auto* at = reinterpret_cast<uint32_t*>(kArenaBase + 0x10000 + 0x1000 * m);
            std::copy(ring.words.begin(), ring.words.end(), at);
            rings.emplace_back(at, ring.words.size());
        }
        // The mapper holding each vqid, -1 when none.
        std::array<std::atomic<int>, AmdGpu::Liverpool::NumAscQueues + 1> holders;
        for (std::atomic<int>& holder : holders) {
            holder.store(-1);
        }
        std::vector<std::thread> threads;
        for (int m = 0; m < kMappers; ++m) {
            threads.emplace_back([&, m] {
                const uint64_t base = reinterpret_cast<uint64_t>(rings[m].data());
                const uint64_t read_ptr = kArenaBase + 0xB000 + 4 * m;
                std::atomic_ref<uint64_t> opened{*reinterpret_cast<uint64_t*>(gate(m))};
                for (int i = 0; i < kRounds; ++i) {
                    // The last round's piece has passed the gate: this round's piece can only
                    // pass it once this round opens it.
                    while (opened.load() != 0) {
                        std::this_thread::yield();
                    }
                    uint32_t vqid = 0;
                    // Slots unmapped while their pieces run are held until they finish.
                    while ((vqid = lp.MapAscQueue(base, read_ptr, 256, m)) == 0) {
                        std::this_thread::yield();
                    }
                    ASSERT_LE(vqid, AmdGpu::Liverpool::NumAscQueues);
                    int none = -1;
                    EXPECT_TRUE(holders[vqid].compare_exchange_strong(none, m))
                        << "vqid " << vqid << " handed to mapper " << m << " while mapper "
                        << none << " holds it";
                    EXPECT_TRUE(lp.MappedAscRing(vqid).has_value());
                    lp.SubmitAsc(vqid, rings[m]);
                    holders[vqid].store(-1);
                    EXPECT_TRUE(lp.UnmapAscQueue(vqid));
                    // The piece still waits at the gate, so the slot is nobody else's yet.
                    EXPECT_FALSE(lp.UnmapAscQueue(vqid));
                    opened.fetch_add(1);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        lp.SendCommand([] {}, true);
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        while ((lp.queued_submissions.load() != 0 || lp.idle.load() != 1) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        for (int m = 0; m < kMappers; ++m) {
            EXPECT_EQ(ArenaWord64(0xA000 + 8 * m), static_cast<uint64_t>(kRounds)) << m;
            EXPECT_EQ(ArenaWord64(0xA100 + 8 * m), 0u) << m;
        }
    }
}

// End-of-pipe packets raise GfxEop on the command-processor thread while other threads add and
// remove their handlers of it; every handler left in place hears the last packet.
TEST(CommandProcessorThreads, EndOfPipeSignalsWhileHandlersComeAndGo) {
    GraphicsRingFuzz::ResetArena();
    constexpr int kRegistrars = 3;
    constexpr int kRounds = 200;
    auto& table = Platform::InterruptTable::Instance();
    std::atomic<int> heard[kRegistrars] = {};
    int owners[kRegistrars] = {};
    {
        AmdGpu::Liverpool lp;
        TestSupport::Pm4Writer dcb;
        dcb.EventWriteEop(kArenaBase + 0x9000, 1, 2, 0x5A);
        std::atomic<bool> done{false};
        std::thread submitter([&] {
            while (!done.load()) {
                lp.SubmitGraphics(dcb.span(), {});
                lp.SendCommand([] {}, true);
            }
        });
        std::vector<std::thread> registrars;
        for (int r = 0; r < kRegistrars; ++r) {
            registrars.emplace_back([&, r] {
                const auto handler = [&heard, r](Platform::InterruptId) { heard[r].fetch_add(1); };
                for (int i = 0; i < kRounds; ++i) {
                    table.Register(Platform::InterruptId::GfxEop, handler, &owners[r]);
                    EXPECT_FALSE(table.TryRegister(Platform::InterruptId::GfxEop, handler, &owners[r]));
                    table.Unregister(Platform::InterruptId::GfxEop, &owners[r]);
                }
                table.Register(Platform::InterruptId::GfxEop, handler, &owners[r]);
            });
        }
        for (std::thread& t : registrars) {
            t.join();
        }
        done.store(true);
        submitter.join();
        int before[kRegistrars];
        for (int r = 0; r < kRegistrars; ++r) {
            before[r] = heard[r].load();
        }
        lp.SubmitGraphics(dcb.span(), {});
        // Nothing notifies the end of a submission here: yield until every handler heard it.
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        for (int r = 0; r < kRegistrars; ++r) {
            while (heard[r].load() == before[r] && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
        for (int r = 0; r < kRegistrars; ++r) {
            EXPECT_EQ(heard[r].load(), before[r] + 1) << r;
        }
        EXPECT_EQ(ArenaWord64(0x9000) & 0xFFFFFFFF, 0x5Au);
    }
    for (int& owner : owners) {
        table.Unregister(Platform::InterruptId::GfxEop, &owner);
    }
}

} // namespace
