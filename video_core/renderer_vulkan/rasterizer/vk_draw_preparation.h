#pragma once
// Draw preparation: every graphics submission's DCB is copied and queued with its sequence
// number; a scanner thread walks the copies in order on its own register file and records each
// one's start and end state hashes, the hash after each draw and its register delta; worker
// threads bring a private register file to a submission's start state as soon as the scanner has
// started it and fill one prepared draw per draw packet, each once the scanner has published that
// draw's hash. The command-processor thread takes the records in packet order and never waits
// for them. While the policy has paused it (the command processor's own lookups hit their memo)
// nothing is copied, scanned or filled; the first submission after such a gap starts again from
// the command processor's live state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_policy.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace Vulkan {

// Bit of the disabled-optimisations mask that keeps NextPrepared from handing out records.
inline constexpr uint64_t kNoNextPrepared = 1ull << 13;

// DUSKREND_PREP_WORKERS when set (clamped to 0..16, not a number: 0), else half the processors,
// 1 to 8.
uint32_t DrawPrepWorkerCount(const char* value, const ProcessorCounts& counts);
// The worker count of this process: DUSKREND_PREP_WORKERS over `counts`; prints the count when
// DUSKREND_VERBOSE starts with '1'.
uint32_t ReadDrawPrepWorkers(const ProcessorCounts& counts);
// The processors the unset rule counts: the affinity bits, else the hardware threads (at least 1).
uint32_t DrawPrepProcessorCount(const ProcessorCounts& counts);

// Counts the draw packets of a DCB as the walks reach them: type-3 packets only, a truncated
// packet or a type-0/1 header ends the count.
uint32_t CountDrawPackets(std::span<const uint32_t> words);

class DrawPreparation {
public:
    struct Submission {
        // Gives the arena blocks back for later submissions.
        ~Submission() {
            if (block_pool) {
                block_pool->Give(arena_blocks);
            }
        }

        uint64_t sequence = 0;
        std::vector<uint32_t> command_words;
        std::unique_ptr<PreparedDraw[]> records;
        uint32_t record_count = 0;
        std::vector<PrepArena::Block> arena_blocks;
        uint64_t start_state_hash = 0;
        uint64_t end_state_hash = 0;
        // The running hash after each draw packet, by the scanner: the workers walk unhashed.
        // Sized before the scan starts; entry k is written before `hashed` grows past k.
        std::vector<uint64_t> draw_hashes;
        std::atomic<uint32_t> hashed{0};
        RegisterDelta delta;
        // Guarded by the queue mutex. Started: the start hash is set and every earlier
        // submission's delta is complete, so a worker can take it while the scan goes on.
        bool scan_started = false;
        bool scanned = false;
        bool claimed = false;
        bool done = false;
        bool prepared = false; // a worker has walked it
        // Submissions before it were not queued (paused): it starts from the live state the
        // command processor gives at its BeginSubmission, which sets `based`.
        bool after_gap = false;
        bool based = false;
        std::shared_ptr<PrepBlockPool> block_pool;
        // Records the command processor has asked for: a worker leaves those unfilled.
        std::atomic<uint32_t> taken{0};
    };

    // Makes worker k's record filler over that worker's register file.
    using PreparerFactory =
        std::function<std::unique_ptr<DrawPreparer>(uint32_t worker,
                                                    const AmdGpu::Liverpool::Regs& regs)>;

    struct Options {
        uint32_t workers = 0;
        PreparerFactory preparers;
        // Tests: called by the scanner before it walks each submission, with its sequence.
        std::function<void(uint64_t sequence)> before_scan;
        // Tests: called by the scanner each time it has published a draw's hash, with the
        // submission's sequence and the number of hashes published so far.
        std::function<void(uint64_t sequence, uint32_t hashed)> after_draw_hash;
        // Tests: whether the statistics line prints (else: DUSKREND_FRAME_STATS is set) and the
        // steady clock in nanoseconds it is timed by.
        std::optional<bool> frame_stats;
        std::function<int64_t()> clock;
        // Records are filled for every submission: the policy never pauses (tests that read
        // records of long or repeated scenes).
        bool always_on = false;
        DrawPrepPolicy::Thresholds thresholds;
    };

    // With 0 workers nothing is started and every operation does nothing.
    explicit DrawPreparation(Options options);
    ~DrawPreparation();
    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    uint32_t WorkerCount() const { return worker_count; }
    const PrepBlockPool& BlockPool() const { return *block_pool; }

    // The thread that submits: outside the command processor's queue lock.
    std::shared_ptr<Submission> BuildSubmission(std::span<const uint32_t> dcb);
    // Under the command processor's queue lock, right after the sequence was taken.
    void Enqueue(uint64_t sequence, std::shared_ptr<Submission> submission);

    // The command-processor thread.
    void BeginSubmission(uint64_t sequence, const AmdGpu::Liverpool::Regs& live,
                         uint64_t live_hash);
    const PreparedDraw* NextPrepared();
    void EndSubmission();
    // The submission being interpreted, for a list that keeps it alive past EndSubmission.
    const std::shared_ptr<Submission>& CurrentSubmission() const { return current; }
    // One draw that had a record; `used` when its pipeline came from the record.
    void CountUse(bool used);
    // Every draw's pipeline lookup: `pipeline` what it found (0: nothing), `memo_hit` whether
    // the command processor's lookup memo answered. Feeds the policy. While records answer,
    // the memo learns nothing and records that came too late leave it cold, so a pipeline
    // among the last few found counts as one the memo would have held. With the memo switched
    // off every lookup is a full one.
    void NoteLookup(uintptr_t pipeline, bool memo_hit, bool memo_on = true) {
        bool full = !memo_hit;
        if (current) {
            const bool recent = pipeline != 0 && recent_pipelines.Note(pipeline);
            full = !memo_on || !(memo_hit || recent);
        }
        ++submission_draws;
        submission_full += full ? 1 : 0;
        if (!current && worker_count != 0) {
            NotePausedDraw();
        }
    }
    // Whether records are filled for the submissions built from now on.
    bool Filling() const { return filling.load(std::memory_order_acquire); }

    struct Statistics {
        uint64_t used = 0;
        uint64_t not_used = 0;
        uint64_t rebases = 0;
        // Claims whose worker first had to bring its register file forward (a copy of the base
        // or register deltas): the rest found the claimed submission's start state in place.
        uint64_t catch_ups = 0;
        // Records a worker reached after the command processor had passed them, left unfilled.
        uint64_t passed = 0;
        // Records the command processor asked for, and those of them a worker had finished
        // (prepared or refused) by then.
        uint64_t looked_up = 0;
        uint64_t ready = 0;
        // Times a worker caught up with the scanner and waited for a draw's hash.
        uint64_t scan_waits = 0;
        // Submissions the command processor ran without records, and their draws.
        uint64_t paused_submissions = 0;
        uint64_t paused_draws = 0;
        // Times the policy paused and resumed the preparation.
        uint64_t pauses = 0;
        uint64_t resumes = 0;
    };
    Statistics GetStatistics() const;

    // Tests: the oldest reachable state (registers, sequence, hash) and the queue's length.
    struct BaseState {
        std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
        uint64_t sequence = 0;
        uint64_t hash = 0;
    };
    BaseState CopyBase() const;
    size_t QueueLength() const;
    // Tests: blocks until every queued submission from `sequence` on has been prepared by a
    // worker and scanned to its end, or the deadline passes; false then.
    bool WaitPrepared(uint64_t sequence, std::chrono::steady_clock::time_point deadline) const;

private:
    void ScanLoop(std::stop_token stop);
    void WorkerLoop(std::stop_token stop, uint32_t index);
    // Queue mutex held.
    void Retire();
    void WakeAll();
    // Prints the statistics lines and starts the counts again.
    void PrintStatistics();
    // Prints them when a multiple of 1024 counts is reached and the interval has passed.
    void MaybePrintStatistics(uint64_t count);
    void NotePausedDraw();
    Submission* Find(uint64_t sequence) const;
    // Worker: blocks until the scanner has published the hash of `draw` or finished the
    // submission; false on a stop request.
    bool WaitForDrawHash(std::stop_token stop, const Submission& submission, uint32_t draw);

    const uint32_t worker_count;
    PreparerFactory preparers;
    std::function<void(uint64_t)> before_scan;
    std::function<void(uint64_t, uint32_t)> after_draw_hash;
    bool frame_stats = false;
    std::function<int64_t()> clock;

    // Shared with the submissions, which may outlive the preparation.
    std::shared_ptr<PrepBlockPool> block_pool = std::make_shared<PrepBlockPool>();
    std::unique_ptr<AmdGpu::Liverpool::Regs> scan_start_regs;
    uint64_t scan_start_hash = 0;
    uint64_t scan_start_sequence = 0;
    std::unique_ptr<AmdGpu::Liverpool::Regs> base_regs;
    uint64_t base_sequence = 0;
    uint64_t base_hash = 0;
    uint64_t rebases = 0;
    uint64_t catch_ups = 0;
    uint64_t passed = 0;
    uint64_t scan_waits = 0;
    bool initialised = false;
    // Per worker, the sequence whose start state its register file holds while it is idle, else
    // kNoState. That submission is left to it: its file needs no catching up.
    static constexpr uint64_t kNoState = ~uint64_t{0};
    std::vector<uint64_t> idle_at;

    mutable std::mutex queue_mutex;
    // Each kind of thread waits on its own condition, woken only by what can change its wait:
    // the scanner by new submissions, a worker by a finished scan, the tests' waits by finished
    // preparations (a start or a rebase wakes all).
    std::condition_variable_any scan_wake;
    std::condition_variable_any work_wake;
    mutable std::condition_variable_any done_wake;
    // A worker that has caught up with the scanner waits here for the next draw hash; the scanner
    // takes the lock and wakes only while someone waits.
    std::condition_variable_any hash_wake;
    std::atomic<uint32_t> hash_waiters{0};
    std::deque<std::shared_ptr<Submission>> queue;

    std::atomic<uint64_t> current_sequence{0};
    std::shared_ptr<Submission> current;
    uint32_t next_index = 0;
    std::atomic<uint64_t> used{0};
    std::atomic<uint64_t> not_used{0};
    // Written by the command-processor thread only.
    std::atomic<uint64_t> looked_up{0};
    std::atomic<uint64_t> ready{0};
    int64_t last_stats_ns = -1;

    // The policy, on the command-processor thread; the submitting thread reads `filling`.
    const bool always_on;
    DrawPrepPolicy policy;
    RecentPipelines recent_pipelines;
    uint64_t submission_draws = 0;
    uint64_t submission_full = 0;
    std::atomic<bool> filling{true};
    std::atomic<uint64_t> paused_submissions{0};
    std::atomic<uint64_t> paused_draws{0};
    std::atomic<uint64_t> pauses{0};
    std::atomic<uint64_t> resumes{0};
    // Guarded by the queue mutex: the last sequence queued, to mark a gap.
    uint64_t last_enqueued = kNoState;

    // Declared last: joined (workers last first, then the scanner) before the state above goes.
    std::jthread scanner;
    std::vector<std::jthread> workers;
};

} // namespace Vulkan
