// Draw preparation fed by the command processor: DCBs written by the GnmDriver builders are
// submitted, prepared ahead while the command-processor thread is held, then interpreted; every
// draw's record must match the live state at that draw, and retiring folds each submission's
// register delta into the base.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver_draw.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"
#include "tests/draw_preparation/probe_preparer.h"
#include "tests/support/fake_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "tests/support/hang_bound.h"

namespace DrawPreparationTest {
namespace {

namespace G = Libraries::GnmDriver;
using Vulkan::DrawPreparation;

// What the command-processor thread saw at one draw.
struct SeenDraw {
    // Copied from `current`, so it names the submission whose begin ran last before this draw.
    uint64_t sequence;
    // False leaves the other record fields at 0, so the test asserts on it before it compares
    // them.
    bool had_record;
    uint32_t status;
    uint64_t record_hash;
    uint32_t record_probe;
    uint64_t record_witness;
    uint64_t live_hash;
    uint32_t live_probe;
    uint32_t live_witness;
};

// Hands the command processor's preparation calls to a real DrawPreparation; holds the thread in
// the first submission's begin until the test opens it.
class PreparingRasterizer final : public TestSupport::FakeRasterizer {
public:
    // The pointer is taken by reference because the rasterizer is built before the Liverpool
    // exists. The test fills it in later, and it must be set before the first draw is interpreted,
    // as Draw dereferences it unchecked.
    PreparingRasterizer(DrawPreparation& preparation_, AmdGpu::Liverpool*& liverpool_)
        : FakeRasterizer(false), preparation(preparation_), liverpool(liverpool_) {}

    bool HasDrawPreparation() const override { return true; }
    std::shared_ptr<void> BuildSubmission(std::span<const uint32_t> dcb) override {
        return preparation.BuildSubmission(dcb);
    }
    void EnqueueSubmission(uint64_t sequence, std::shared_ptr<void> submission) override {
        // The handle travels through the rasterizer interface as void; the cast back holds only
        // for pointers that BuildSubmission returned.
        preparation.Enqueue(sequence, std::static_pointer_cast<DrawPreparation::Submission>(
                                          std::move(submission)));
    }
    void BeginSubmission(uint64_t sequence, const Regs& regs, uint64_t hash) override {
        // Must come before the wait: it hands over the live registers and hash, from which the
        // workers can fill records while this thread is held.
        preparation.BeginSubmission(sequence, regs, hash);
        current = sequence;
        std::unique_lock lock{mutex};
        // `open` is never cleared, so only a begin that runs before Open blocks. The time bound
        // lets a failed test finish instead of hanging.
        changed.wait_for(lock, TestSupport::kHangBound, [this] { return open; });
    }
    const Vulkan::PreparedDraw* NextPrepared() override { return preparation.NextPrepared(); }
    void EndSubmission() override {
        // Retire first, count second: once WaitEnded returns, the preparation has already handled
        // the end of each counted submission.
        preparation.EndSubmission();
        std::scoped_lock lock{mutex};
        ++ended;
        changed.notify_all();
    }
    void Draw(bool, uint32_t, const Vulkan::PreparedDraw* record) override {
        const AmdGpu::Liverpool& lp = *liverpool;
        // Record and live state are copied at the same moment, since later packets go on changing
        // the registers.
        SeenDraw seen{current,
                      record != nullptr,
                      record ? record->Status() : 0,
                      record ? record->state_hash : 0,
                      record ? ProbeOf(*record) : 0,
                      record ? WitnessOf(*record) : 0,
                      lp.state_hash,
                      lp.regs[kProbe],
                      lp.regs[kWitness]};
        std::scoped_lock lock{mutex};
        draws.push_back(seen);
    }

    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        changed.notify_all();
    }
    bool WaitEnded(uint64_t count) {
        std::unique_lock lock{mutex};
        // Tests for equality, so `count` has to be the total submitted; a count already passed
        // would wait out the whole bound.
        return changed.wait_for(lock, TestSupport::kHangBound, [&] { return ended == count; });
    }
    std::vector<SeenDraw> Draws() {
        std::scoped_lock lock{mutex};
        return draws;
    }

private:
    DrawPreparation& preparation;
    AmdGpu::Liverpool*& liverpool;
    uint64_t current = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    uint64_t ended = 0;
    std::vector<SeenDraw> draws;
};

// Appends one builder's block of exactly `size` dwords.
void Append(std::vector<uint32_t>& dcb, uint32_t size,
            const std::function<int32_t(uint32_t*, uint32_t)>& build) {
    std::vector<uint32_t> block(size, 0);
    // A fatal assertion returns from Append alone: the block is left out and the caller goes on
    // building.
    ASSERT_EQ(build(block.data(), size), 0);
    dcb.insert(dcb.end(), block.begin(), block.end());
}

// Builds submission `s`: an optional reset, both shaders, then three draws, each of a different
// kind and each preceded by its own probe value.
std::vector<uint32_t> BuildSubmissionWords(uint32_t s) {
    std::vector<uint32_t> dcb;
    // Submissions 1, 2, 4 and 5 carry on from the registers left before them, so both kinds of
    // delta get folded.
    if (s == 0 || s == 3) {
        // Resets every register: the delta of this submission starts from the power-on values.
        std::vector<uint32_t> state(1024, 0);
        // Returns the dwords used; only that part of the 1024 is appended.
        const uint32_t written = G::sceGnmDrawInitDefaultHardwareState(state.data(), 1024);
        EXPECT_GT(written, 0u);
        dcb.insert(dcb.end(), state.begin(), state.begin() + written);
    }
    const G::VsRegisterBlock vs{0x100 + s, 0, 0, 0, 0, 4, 0};
    Append(dcb, G::kVsShaderRun, [&](uint32_t* cmd, uint32_t size) {
        return G::sceGnmSetVsShader(cmd, size, &vs, 0);
    });
    G::PsRegisterBlock ps{};
    ps.program_lo = 0x200 + s;
    ps.spi_shader_col_format = 4;
    ps.cb_shader_mask = 0xF;
    Append(dcb, G::kPsShaderRun,
           [&](uint32_t* cmd, uint32_t size) { return G::sceGnmSetPsShader(cmd, size, &ps); });
    for (uint32_t d = 0; d < 3; ++d) {
        // Gives each draw its own value: submission 2, draw 1 writes 201.
        const std::vector<uint32_t> probe =
            Pm4Writer{}.Set(Op::IT_SET_CONTEXT_REG, kProbe, {100 * s + d}).words;
        dcb.insert(dcb.end(), probe.begin(), probe.end());
        switch (d) {
        case 0:
            Append(dcb, 7, [](uint32_t* cmd, uint32_t size) {
                return G::sceGnmDrawIndexAuto(cmd, size, 3, 0);
            });
            break;
        case 1:
            Append(dcb, 10, [](uint32_t* cmd, uint32_t size) {
                return G::sceGnmDrawIndex(cmd, size, 6, 0x10000, 0, 0);
            });
            break;
        default:
            Append(dcb, 9, [](uint32_t* cmd, uint32_t size) {
                return G::sceGnmDrawIndexOffset(cmd, size, 3, 3, 0);
            });
            break;
        }
    }
    return dcb;
}

TEST(DrawPreparationCommandProcessor, RecordsMatchTheLiveStateAndDeltasFoldIntoTheBase) {
    constexpr uint32_t kSubmissions = 6;
    DrawPreparation preparation{ProbeOptions(2)};
    AmdGpu::Liverpool* liverpool_pointer = nullptr;
    PreparingRasterizer rasterizer{preparation, liverpool_pointer};
    std::vector<std::vector<uint32_t>> dcbs;
    for (uint32_t s = 0; s < kSubmissions; ++s) {
        dcbs.push_back(BuildSubmissionWords(s));
    }
    {
        auto liverpool = std::make_unique<AmdGpu::Liverpool>();
        // Set before anything is submitted, because Draw reads it on the command-processor thread.
        liverpool_pointer = liverpool.get();
        // The reset that opens submission 0 comes before any draw, so the checks below compare the
        // witness with the live register, not with 0x5A5A.
        liverpool->regs[kWitness] = 0x5A5A;
        liverpool->AttachRasterizer(&rasterizer);
        for (const std::vector<uint32_t>& dcb : dcbs) {
            liverpool->SubmitGraphics(dcb, {});
        }
        // The command processor is still held in its first begin here, so submission 0 is prepared
        // wholly ahead of its draws.
        ASSERT_TRUE(preparation.WaitPrepared(0, std::chrono::steady_clock::now() +
                                                    TestSupport::kHangBound));
        rasterizer.Open();
        ASSERT_TRUE(rasterizer.WaitEnded(kSubmissions));

        const std::vector<SeenDraw> draws = rasterizer.Draws();
        // 18 draws in submission order, which lets i % 3 stand for the draw's place in its
        // submission.
        ASSERT_EQ(draws.size(), 3 * kSubmissions);
        for (size_t i = 0; i < draws.size(); ++i) {
            const SeenDraw& d = draws[i];
            SCOPED_TRACE(testing::Message() << "submission " << d.sequence << " draw " << i % 3);
            ASSERT_TRUE(d.had_record);
            EXPECT_EQ(d.status, Vulkan::kPreparedReady);
            EXPECT_EQ(d.record_hash, d.live_hash);
            EXPECT_EQ(d.record_probe, d.live_probe);
            // Checks against the value written, not just record against live: draw 7 belongs to
            // submission 2, place 1, and must show 201.
            EXPECT_EQ(d.live_probe, 100 * d.sequence + i % 3);
            EXPECT_EQ(d.record_witness, d.live_witness);
        }
        // Every submission retired: the base is the live state after the last one.
        const DrawPreparation::BaseState base = preparation.CopyBase();
        // The base names the next submission to fold: with 0 to 5 retired it stands at 6.
        EXPECT_EQ(base.sequence, kSubmissions);
        EXPECT_EQ(base.hash, liverpool->state_hash);
        ASSERT_NE(base.regs, nullptr);
        EXPECT_TRUE(base.regs->reg_array == liverpool->regs.reg_array);
        EXPECT_EQ(preparation.QueueLength(), 0u);
        // Destroyed while the rasterizer it was given and the preparation behind that still exist;
        // both are declared outside this scope.
        liverpool.reset();
    }
}

} // namespace
} // namespace DrawPreparationTest
