// The preparation's threads together: a submitting thread copies and queues DCBs while a
// command-processor thread interprets them in order on its own register file, the scanner and
// two workers run ahead, and a few far jumps force rebases. Every record the command-processor
// thread finds usable must match its own state; run under ThreadSanitizer as well.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/draw_preparation/probe_preparer.h"
#include "tests/support/hang_bound.h"

namespace DrawPreparationTest {
namespace {

using Vulkan::DrawPreparation;

// Submission s: `draws` draws, each after setting the probe register; every fifth one clears
// the state first.
std::vector<uint32_t> StressWords(uint32_t s) {
    Pm4Writer w;
    if (s % 5 == 0) {
        w.Packet(Op::IT_CLEAR_STATE, {0});
    }
    w.Set(Op::IT_SET_CONTEXT_REG, kWitness, {s * 7});
    for (uint32_t d = 0; d < 1 + s % 4; ++d) {
        w.Set(Op::IT_SET_CONTEXT_REG, kProbe, {s * 16 + d});
        w.Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2});
    }
    return w.words;
}

TEST(DrawPreparationThreads, CommandProcessorUsesOnlyRecordsOfItsOwnState) {
    constexpr uint32_t kSubmissions = 400;
    const uint64_t refilled_before = ProbePreparer::refilled.load();
    DrawPreparation preparation{ProbeOptions(2)};
    std::mutex mutex;
    std::condition_variable queued_cv;
    std::deque<std::vector<uint32_t>> queued;
    uint64_t next_sequence = 0;

    std::thread submitter([&] {
        for (uint32_t s = 0; s < kSubmissions; ++s) {
            std::vector<uint32_t> words = StressWords(s);
            auto submission = preparation.BuildSubmission(words);
            std::scoped_lock lock{mutex};
            preparation.Enqueue(next_sequence++, std::move(submission));
            queued.push_back(std::move(words));
            queued_cv.notify_one();
        }
    });

    uint64_t used = 0;
    uint64_t mismatched = 0;
    std::thread command_processor([&] {
        auto regs = std::make_unique<Regs>();
        regs->Reset();
        uint64_t hash = 0;
        for (uint64_t s = 0; s < kSubmissions; ++s) {
            std::vector<uint32_t> words;
            {
                std::unique_lock lock{mutex};
                queued_cv.wait(lock, [&] { return !queued.empty(); });
                words = std::move(queued.front());
                queued.pop_front();
            }
            if (s % 10 == 9) {
                // Sometimes the workers are ahead: those records must be used.
                ASSERT_TRUE(preparation.WaitPrepared(
                    s, std::chrono::steady_clock::now() + TestSupport::kHangBound));
            }
            preparation.BeginSubmission(s, *regs, hash);
            size_t at = 0;
            while (at < words.size()) {
                const AmdGpu::PM4Type3Header header{words[at]};
                regs->ApplyStatePacket(words.data() + at, hash, nullptr);
                if (header.opcode() == 0x2D) {
                    if (const Vulkan::PreparedDraw* record = preparation.NextPrepared()) {
                        if (record->Usable(hash)) {
                            ++used;
                            mismatched += ProbeOf(*record) != (*regs)[kProbe] ||
                                          WitnessOf(*record) != (*regs)[kWitness];
                        }
                    }
                }
                at += header.PacketDwords();
            }
            preparation.EndSubmission();
        }
    });
    submitter.join();
    command_processor.join();
    EXPECT_EQ(mismatched, 0u);
    EXPECT_EQ(ProbePreparer::refilled.load(), refilled_before);
    EXPECT_GE(used, kSubmissions / 10);
}

// Rebases while the workers prepare: the command processor jumps 65 sequences at once over
// submissions it never interprets.
TEST(DrawPreparationThreads, RebasesWhileWorkersRun) {
    DrawPreparation preparation{ProbeOptions(2)};
    constexpr uint64_t kCount = 300;
    for (uint64_t s = 0; s < kCount; ++s) {
        preparation.Enqueue(s, preparation.BuildSubmission(StressWords(static_cast<uint32_t>(s))));
    }
    auto regs = std::make_unique<Regs>();
    regs->Reset();
    for (uint64_t s = 0; s < kCount; s += 65) {
        preparation.BeginSubmission(s, *regs, s);
        while (const Vulkan::PreparedDraw* record = preparation.NextPrepared()) {
            (void)record->Status();
        }
        preparation.EndSubmission();
    }
    // Whether a jump rebased depends on how far the scanner got.
    EXPECT_LE(preparation.GetStatistics().rebases, kCount / 65);
}

} // namespace
} // namespace DrawPreparationTest
