/*
 * Walks copied command buffers ahead of the command processor and fills one record per draw.
 * BuildSubmission copies the words and Enqueue queues them; one scanner thread walks submissions
 * in order, publishing the register hash at each draw and a delta of the registers changed.
 * Workers claim submissions, bring their own register file to the start state through those
 * deltas, and fill records. The command processor brackets its run with BeginSubmission and
 * EndSubmission and takes records with NextPrepared in between. The queue, the base state and the
 * claim flags are guarded by queue_mutex; progress inside a submission goes through atomics.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/thread.h"
#include "platform/thread.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace Vulkan {

namespace {

using Regs = AmdGpu::Liverpool::Regs;
using RegBlockChanges = AmdGpu::Liverpool::RegBlockChanges;

// Upper bound for a count given in the environment; the automatic choice stops at 8.
constexpr uint32_t kMaxPrepWorkers = 16;
// Counted in submissions past the base state, see BeginSubmission.
constexpr uint64_t kPrepRebaseDistance = 64;
constexpr uint64_t kPrepStatsEvery = 1024;
constexpr int64_t kPrepStatsIntervalNs = 5'000'000'000;

// A record's status, hashes and first two stages.
constexpr size_t kPrefetchedRecordBytes = 256;

// Counting, scanning and filling share this test, which keeps draw n the same packet in the record
// array, the hash array and the command processor's index.
constexpr bool IsPrepDrawOpcode(uint32_t opcode) {
    return opcode == 0x27 || opcode == 0x2D || opcode == 0x35;
}

// Calls `packet(words, opcode)` for every whole type-3 packet; type-2 fillers are skipped, a
// truncated packet or a type-0/1 header ends the walk (the interpreter reports those).
template <typename F>
void WalkPrepPackets(std::span<const uint32_t> words, F&& packet) {
    size_t at = 0;
    while (at < words.size()) {
        const AmdGpu::PM4Type3Header header{words[at]};
        const uint32_t type = header.type();
        if (type == 2) {
            ++at;
            continue;
        }
        if (type != 3) {
            return;
        }
        const size_t dwords = header.PacketDwords();
        // Compared by subtraction: at is below the size here, so the difference cannot wrap, and a
        // packet that claims more words than are left is not handed out.
        if (words.size() - at < dwords) {
            return;
        }
        packet(words.data() + at, header.opcode());
        at += dwords;
    }
}

// Preparation mostly uses spare processor time; the command processor never waits for it.
void LowerPrepThreadPriority() {
    Platform::SetCurrentThreadPriority(Platform::ThreadPriority::Idle);
}

int64_t PrepSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool PrepFrameStatsSet() {
    // The environment is read once, at the first call; later changes to the variable have no
    // effect.
    static const bool set = std::getenv("DUSKREND_FRAME_STATS") != nullptr;
    return set;
}

} // namespace

uint32_t DrawPrepProcessorCount(const ProcessorCounts& counts) {
    // An affinity of 0 means that no count is known from it. The hardware count may be 0 as well,
    // hence the floor of 1.
    if (counts.affinity != 0) {
        return counts.affinity;
    }
    return std::max(counts.hardware, 1u);
}

// A result of 0 turns preparation off. Unset, the count is half the processors within 1 to 8: 12
// processors give 6, 32 give 8 and 1 gives 1. A given "0", a negative number or text without a
// leading number gives 0, and "40" is cut to 16.
uint32_t DrawPrepWorkerCount(const char* value, const ProcessorCounts& counts) {
    if (value != nullptr) {
        int64_t parsed = 0;
        const char* end = value + std::strlen(value);
        const auto [ptr, error] = std::from_chars(value, end, parsed);
        if (error != std::errc{} || parsed < 0) {
            return 0;
        }
        return static_cast<uint32_t>(std::min<int64_t>(parsed, kMaxPrepWorkers));
    }
    const uint32_t workers = std::min(DrawPrepProcessorCount(counts) / 2, 8u);
    return std::max(workers, 1u);
}

uint32_t ReadDrawPrepWorkers(const ProcessorCounts& counts) {
    const uint32_t workers = DrawPrepWorkerCount(std::getenv("DUSKREND_PREP_WORKERS"), counts);
    const char* verbose = std::getenv("DUSKREND_VERBOSE");
    if (verbose != nullptr && verbose[0] == '1') {
        std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n",
                    workers, DrawPrepProcessorCount(counts));
        std::fflush(stdout);
    }
    return workers;
}

uint32_t CountDrawPackets(std::span<const uint32_t> words) {
    uint32_t count = 0;
    WalkPrepPackets(words, [&count](const uint32_t*, uint32_t opcode) {
        count += IsPrepDrawOpcode(opcode) ? 1 : 0;
    });
    return count;
}

// ---- Arena and register deltas.

uint32_t* PrepArena::Allocate(size_t dwords) {
    // Rounds up to an even word, so that each allocation starts at a multiple of 8 bytes within
    // its block: position 5 becomes 6.
    position = (position + 1) & ~1u;
    // A block made for an oversized request leaves position beyond kBlockDwords. Without the min
    // the subtraction would wrap and report plenty of room.
    if (blocks.empty() || dwords > kBlockDwords - std::min(position, kBlockDwords)) {
        Block block;
        if (dwords <= kBlockDwords && pool != nullptr && pool->Take(block)) {
            // Cleared in one sweep: the lines come to this processor in order instead of one
            // by one under the record writes.
            std::memset(block.words.get(), 0, size_t{block.dwords} * sizeof(uint32_t));
        } else {
            // A request larger than a standard block gets one of its own size. The new array is
            // zeroed by make_unique, so callers find cleared words on this path as on the pooled
            // one.
            const auto size = static_cast<uint32_t>(std::max<size_t>(dwords, kBlockDwords));
            block = {std::make_unique<uint32_t[]>(size), size};
        }
        blocks.push_back(std::move(block));
        position = 0;
    }
    uint32_t* out = blocks.back().words.get() + position;
    position += static_cast<uint32_t>(dwords);
    return out;
}

void PrepBlockPool::Give(std::vector<PrepArena::Block>& from) {
    {
        std::scoped_lock lock{mutex};
        for (PrepArena::Block& block : from) {
            // Only standard-size blocks are kept, since Allocate takes one without asking its
            // size, and kMaxKept bounds the memory held. The rest are freed by the clear below,
            // outside the lock.
            if (block.dwords == PrepArena::kBlockDwords && kept.size() < kMaxKept) {
                kept.push_back(std::move(block));
            }
        }
    }
    from.clear();
}

bool PrepBlockPool::Take(PrepArena::Block& out) {
    std::scoped_lock lock{mutex};
    if (kept.empty()) {
        return false;
    }
    out = std::move(kept.back());
    kept.pop_back();
    return true;
}

size_t PrepBlockPool::Kept() const {
    std::scoped_lock lock{mutex};
    return kept.size();
}

// Stores end values and not the single writes: a changed register 70 marks block 2, and registers
// 64 to 95 are copied whole. The cost thus depends on the blocks touched, however often they were
// written.
void RegisterDelta::Capture(const RegBlockChanges& changes, const Regs& regs) {
    cleared = changes.all;
    blocks.clear();
    values.clear();
    for (size_t block = 0; block < RegBlockChanges::NumBlocks; ++block) {
        if (!changes.blocks[block]) {
            continue;
        }
        blocks.push_back(static_cast<uint16_t>(block));
        const uint32_t* first = regs.reg_array.data() + block * 32;
        values.insert(values.end(), first, first + 32);
    }
}

// Gives the right result only on registers that hold the submission's start state, because
// untouched blocks are left as they are. The reset has to come first, or it would wipe the blocks
// copied after it.
void RegisterDelta::ApplyTo(Regs& regs, RegBlockChanges* written) const {
    regs.serial.Bump();
    if (cleared) {
        regs.Reset();
        if (written != nullptr) {
            written->all = true;
        }
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::memcpy(regs.reg_array.data() + size_t{blocks[i]} * 32, values.data() + i * 32,
                    32 * sizeof(uint32_t));
        if (written != nullptr) {
            written->blocks[blocks[i]] = true;
        }
    }
}

// ---- The preparation.

DrawPreparation::DrawPreparation(Options options)
    : worker_count(options.workers), preparers(std::move(options.preparers)),
      before_scan(std::move(options.before_scan)),
      after_draw_hash(std::move(options.after_draw_hash)),
      frame_stats(options.frame_stats.value_or(PrepFrameStatsSet())),
      clock(options.clock ? std::move(options.clock) : PrepSteadyNs),
      always_on(options.always_on), policy(options.thresholds) {
    // Without workers no thread is started; BuildSubmission then answers null and the
    // per-submission calls return early.
    if (worker_count == 0) {
        return;
    }
    // Sized before the threads start, as each worker writes its own slot and reads the others'.
    idle_at.assign(worker_count, kNoState);
    scanner = std::jthread([this](std::stop_token stop) { ScanLoop(stop); });
    workers.reserve(worker_count);
    for (uint32_t k = 0; k < worker_count; ++k) {
        workers.emplace_back([this, k](std::stop_token stop) { WorkerLoop(stop, k); });
    }
}

DrawPreparation::~DrawPreparation() {
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    scanner.request_stop();
    {
        // An empty critical section: a thread that tested its condition before the stop has to
        // release the mutex by going to sleep first, so the wake below cannot slip in between.
        std::scoped_lock lock{queue_mutex};
    }
    WakeAll();
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
        if (it->joinable()) {
            it->join();
        }
    }
    if (scanner.joinable()) {
        scanner.join();
    }
}

std::shared_ptr<DrawPreparation::Submission> DrawPreparation::BuildSubmission(
    std::span<const uint32_t> dcb) {
    // Null means the submission runs without records. It is also left out of the queue, which
    // makes the next queued one come after a gap.
    if (worker_count == 0 || !filling.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    auto submission = std::make_shared<Submission>();
    submission->block_pool = block_pool;
    // The words are copied because the scanner and workers read them later, at their own pace,
    // when the caller's buffer may have been reused.
    submission->command_words.assign(dcb.begin(), dcb.end());
    submission->record_count = CountDrawPackets(submission->command_words);
    if (submission->record_count != 0) {
        submission->records = std::make_unique<PreparedDraw[]>(submission->record_count);
    }
    return submission;
}

void DrawPreparation::Enqueue(uint64_t sequence, std::shared_ptr<Submission> submission) {
    if (!submission) {
        return;
    }
    submission->sequence = sequence;
    {
        std::scoped_lock lock{queue_mutex};
        // If 5 was queued last and 8 comes now, the registers changed by 6 and 7 are unknown to
        // the scanner. The very first submission has no predecessor and counts as no gap.
        submission->after_gap = last_enqueued != kNoState && sequence != last_enqueued + 1;
        last_enqueued = sequence;
        queue.push_back(std::move(submission));
    }
    scan_wake.notify_all();
}

void DrawPreparation::WakeAll() {
    scan_wake.notify_all();
    work_wake.notify_all();
    done_wake.notify_all();
    hash_wake.notify_all();
}

// Looks up by distance from the front: with 40 at the front, 42 is looked for at index 2. The
// caller holds queue_mutex, and the pointer is good only as long as the entry stays queued.
DrawPreparation::Submission* DrawPreparation::Find(uint64_t sequence) const {
    if (queue.empty() || sequence < queue.front()->sequence) {
        return nullptr;
    }
    const uint64_t at = sequence - queue.front()->sequence;
    return at < queue.size() ? queue[at].get() : nullptr;
}

// Called by the command processor with its registers as they stand before the submission's first
// packet; live_hash has to belong to that same state.
void DrawPreparation::BeginSubmission(uint64_t sequence, const Regs& live, uint64_t live_hash) {
    next_index = 0;
    current.reset();
    if (worker_count == 0) {
        return;
    }
    current_sequence.store(sequence, std::memory_order_relaxed);
    bool woke = false;
    std::unique_lock lock{queue_mutex};
    if (!initialised) {
        scan_start_regs = std::make_unique<Regs>(live);
        base_regs = std::make_unique<Regs>(live);
        scan_start_hash = base_hash = live_hash;
        // The first submission seen fixes where scanning starts. The scanner and workers sleep
        // until initialised is set.
        scan_start_sequence = base_sequence = sequence;
        initialised = true;
        woke = true;
    } else if (Submission* own = Find(sequence); own != nullptr && own->after_gap && !own->based) {
        // The submissions between were not queued: the live state is this one's start.
        *base_regs = live;
        base_sequence = sequence;
        base_hash = live_hash;
        // Older entries go because their deltas lead up to a state that the base now holds
        // directly.
        while (!queue.empty() && queue.front()->sequence < sequence) {
            queue.pop_front();
        }
        // Releases the scanner, which waits at a gap until the base is this submission's start
        // state.
        own->based = true;
        woke = true;
    } else if (!queue.empty() && sequence > base_sequence + kPrepRebaseDistance &&
               queue.front()->sequence < sequence && !queue.front()->scanned) {
        // The scanner is far behind: start again from the live state instead of waiting.
        *base_regs = live;
        // With the base at 100 this happens from sequence 165 on, and only while the front is
        // older and unscanned. The scanner notices that its position lies below the base and
        // copies it.
        base_sequence = sequence;
        base_hash = live_hash;
        while (!queue.empty() && queue.front()->sequence < sequence) {
            queue.pop_front();
        }
        ++rebases;
        woke = true;
    }
    if (Find(sequence) != nullptr) {
        // A shared reference: the records stay alive for this thread even when the entry leaves
        // the queue.
        current = queue[sequence - queue.front()->sequence];
    }
    lock.unlock();
    if (woke) {
        WakeAll();
    }
}

// Has to be called once for each draw packet, in order, whether or not the record is then used; a
// skipped call would pair later draws with the wrong records.
const PreparedDraw* DrawPreparation::NextPrepared() {
    if (!current || next_index >= current->record_count) {
        return nullptr;
    }
    const uint32_t index = next_index++;
    // Tells workers which records are already behind the reader, so that they stop filling them.
    current->taken.store(next_index, std::memory_order_relaxed);
    // Tested after the index has moved, so that draws and records stay paired if the switch
    // changes within a submission.
    if (gpu_disabled_optimizations_mask() & kNoNextPrepared) {
        return nullptr;
    }
    // One writer: plain increments.
    looked_up.store(looked_up.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (current->records[index].Status() != kPreparedNone) {
        ready.store(ready.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // A worker wrote the records on another processor: the next one's lines that the lookup
    // reads first are fetched while this draw is recorded.
    if (index + 1 < current->record_count) {
        const auto* next = reinterpret_cast<const char*>(&current->records[index + 1]);
        for (size_t line = 0; line < kPrefetchedRecordBytes; line += 64) {
            __builtin_prefetch(next + line);
        }
    }
    // Also returned when no worker has filled it yet; the caller has to look at its status before
    // using the contents.
    return &current->records[index];
}

void DrawPreparation::EndSubmission() {
    if (current) {
        // The flag is read by Retire on the scanner thread too, hence the lock.
        std::scoped_lock lock{queue_mutex};
        current->done = true;
    } else if (worker_count != 0) {
        paused_submissions.fetch_add(1, std::memory_order_relaxed);
    }
    current.reset();
    if (worker_count == 0) {
        return;
    }
    const bool was_on = policy.On();
    const bool on = policy.EndSubmission(submission_draws, submission_full) || always_on;
    submission_draws = 0;
    submission_full = 0;
    // With always_on both sides are true, so neither a pause nor a resume is counted whatever the
    // policy says.
    if (on != (was_on || always_on)) {
        (on ? resumes : pauses).fetch_add(1, std::memory_order_relaxed);
    }
    // Takes effect at the next BuildSubmission; submissions already built keep their records.
    filling.store(on, std::memory_order_release);
    std::scoped_lock lock{queue_mutex};
    Retire();
}

// Moves the base forward over finished submissions, oldest first, since each delta builds on the
// one before. If the base is 7 and submission 7 is done and scanned, its delta is folded in and
// the base becomes 8. The caller holds queue_mutex.
void DrawPreparation::Retire() {
    while (!queue.empty() && initialised) {
        Submission& front = *queue.front();
        if (!front.done) {
            return;
        }
        // Older than the state the scanner started from, so it gets no delta and the base already
        // includes it.
        if (front.sequence < scan_start_sequence) {
            queue.pop_front();
            continue;
        }
        // There is no delta yet. The scanner calls this function again once it has finished the
        // walk.
        if (!front.scanned) {
            return;
        }
        front.delta.ApplyTo(*base_regs);
        base_sequence = front.sequence + 1;
        base_hash = front.end_state_hash;
        queue.pop_front();
    }
}

void DrawPreparation::CountUse(bool was_used) {
    (was_used ? used : not_used).fetch_add(1, std::memory_order_relaxed);
    if (frame_stats) {
        MaybePrintStatistics(used.load(std::memory_order_relaxed) +
                             not_used.load(std::memory_order_relaxed));
    }
}

void DrawPreparation::NotePausedDraw() {
    // A load and a store instead of an atomic add, which is enough as long as one thread writes
    // the counter.
    const uint64_t draws = paused_draws.load(std::memory_order_relaxed) + 1;
    paused_draws.store(draws, std::memory_order_relaxed);
    if (frame_stats) {
        MaybePrintStatistics(draws);
    }
}

void DrawPreparation::MaybePrintStatistics(uint64_t count) {
    // Keeps the clock from being read at each draw: only multiples of 1024 go further.
    if (count % kPrepStatsEvery != 0) {
        return;
    }
    const int64_t now = clock();
    // A negative time means no reading yet. The first one only starts the interval, so nothing is
    // printed for it.
    if (last_stats_ns < 0) {
        last_stats_ns = now;
        return;
    }
    if (now - last_stats_ns < kPrepStatsIntervalNs) {
        return;
    }
    last_stats_ns = now;
    PrintStatistics();
}

void DrawPreparation::PrintStatistics() {
    const uint64_t u = used.load(std::memory_order_relaxed);
    const uint64_t n = not_used.load(std::memory_order_relaxed);
    uint64_t rebase_count = 0;
    {
        // The rebase count is a plain integer changed under the mutex, unlike the atomics around
        // it.
        std::scoped_lock lock{queue_mutex};
        rebase_count = rebases;
    }
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu "
                "scanner rebases)\n",
                static_cast<unsigned long long>(u), static_cast<unsigned long long>(n),
                worker_count, static_cast<unsigned long long>(rebase_count));
    // How far ahead the workers were, on a line of its own.
    std::printf("Draw preparation: %llu of %llu records ready when reached\n",
                static_cast<unsigned long long>(ready.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(looked_up.load(std::memory_order_relaxed)));
    // What the pause spared: submissions run without records and their draws.
    std::printf("Draw preparation: paused for %llu submissions, %llu draws (%s now)\n",
                static_cast<unsigned long long>(paused_submissions.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(paused_draws.load(std::memory_order_relaxed)),
                filling.load(std::memory_order_relaxed) ? "on" : "paused");
    std::fflush(stdout);
    // The atomics printed above start again from zero, so each report covers the time since the
    // last one; the rebase count keeps running.
    paused_submissions.store(0, std::memory_order_relaxed);
    paused_draws.store(0, std::memory_order_relaxed);
    used.store(0, std::memory_order_relaxed);
    not_used.store(0, std::memory_order_relaxed);
    looked_up.store(0, std::memory_order_relaxed);
    ready.store(0, std::memory_order_relaxed);
}

DrawPreparation::Statistics DrawPreparation::GetStatistics() const {
    // Needed for rebases, catch_ups, passed and scan_waits, which are plain integers. The atomic
    // counters may still move while they are being read.
    std::scoped_lock lock{queue_mutex};
    return {used.load(std::memory_order_relaxed), not_used.load(std::memory_order_relaxed),
            rebases,
            catch_ups,
            passed,
            looked_up.load(std::memory_order_relaxed),
            ready.load(std::memory_order_relaxed),
            scan_waits,
            paused_submissions.load(std::memory_order_relaxed),
            paused_draws.load(std::memory_order_relaxed),
            pauses.load(std::memory_order_relaxed),
            resumes.load(std::memory_order_relaxed)};
}

// Registers, sequence and hash are copied under one lock, so they describe the same moment. The
// register pointer is null before the first BeginSubmission.
DrawPreparation::BaseState DrawPreparation::CopyBase() const {
    std::scoped_lock lock{queue_mutex};
    BaseState state;
    if (base_regs) {
        state.regs = std::make_unique<Regs>(*base_regs);
    }
    state.sequence = base_sequence;
    state.hash = base_hash;
    return state;
}

size_t DrawPreparation::QueueLength() const {
    std::scoped_lock lock{queue_mutex};
    return queue.size();
}

// Looks only at what is queued: an empty queue, or one with nothing from `sequence` on, answers
// true at once. False means the deadline passed first.
bool DrawPreparation::WaitPrepared(uint64_t sequence,
                                   std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock{queue_mutex};
    return done_wake.wait_until(lock, deadline, [&] {
        return std::all_of(queue.begin(), queue.end(), [&](const auto& s) {
            return s->sequence < sequence || (s->prepared && s->scanned);
        });
    });
}

void DrawPreparation::ScanLoop(std::stop_token stop) {
    NameCurrentThread("duskrend:DrawScan");
    LowerPrepThreadPriority();
    auto regs = std::make_unique<Regs>();
    uint64_t hash = 0;
    uint64_t i = 0;
    {
        std::unique_lock lock{queue_mutex};
        // The wait also ends on a stop request, in which case the condition is still false and the
        // thread leaves.
        if (!scan_wake.wait(lock, stop, [&] { return initialised; })) {
            return;
        }
        *regs = *scan_start_regs;
        hash = scan_start_hash;
        i = scan_start_sequence;
    }
    RegBlockChanges changes;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        {
            std::unique_lock lock{queue_mutex};
            // A submission after a gap waits for the command processor to give its start.
            const bool ready = scan_wake.wait(lock, stop, [&] {
                // Checked before the queue: the base has moved beyond the scanner, so there is
                // something to do even when no submission i exists. This is also how the scanner
                // gets across a gap.
                if (i < base_sequence) {
                    return true;
                }
                const Submission* next = Find(i);
                return next != nullptr && (!next->after_gap || next->based);
            });
            if (!ready) {
                return;
            }
            if (i < base_sequence) {
                // A rebase passed the scanner.
                *regs = *base_regs;
                hash = base_hash;
                i = base_sequence;
                continue;
            }
            // The shared reference keeps the submission alive through the walk below, which runs
            // without the lock.
            submission = queue[i - queue.front()->sequence];
            if (submission->after_gap) {
                *regs = *base_regs;
                hash = base_hash;
            }
        }
        if (before_scan) {
            before_scan(i);
        }
        changes.blocks.reset();
        changes.all = false;
        // Gets its full size before scan_started is set: workers read elements without a lock
        // while the scan goes on, so the array must not be moved.
        submission->draw_hashes.assign(submission->record_count, 0);
        {
            std::scoped_lock lock{queue_mutex};
            submission->start_state_hash = hash;
            submission->scan_started = true;
        }
        // A worker starts on the first draws while this walk goes on. All: the one that holds
        // this submission's start state must see it.
        work_wake.notify_all();
        uint32_t published = 0;
        WalkPrepPackets(submission->command_words, [&](const uint32_t* packet, uint32_t opcode) {
            // Applied before the draw test, so the hash taken for a draw covers all the state set
            // ahead of it.
            regs->ApplyStatePacket(packet, hash, &changes);
            if (!IsPrepDrawOpcode(opcode) || published == submission->record_count) {
                return;
            }
            // Written before the count goes up, because workers read only the entries below that
            // count.
            submission->draw_hashes[published] = hash;
            // Sequentially consistent with the waiter count: a worker that counts itself in
            // after this store sees the hash, one that counted itself in before is woken.
            submission->hashed.store(++published, std::memory_order_seq_cst);
            if (hash_waiters.load(std::memory_order_seq_cst) != 0) {
                {
                    // A worker between its test and its sleep holds this mutex. Waiting for it
                    // here ensures that the notify finds it asleep.
                    std::scoped_lock lock{queue_mutex};
                }
                hash_wake.notify_all();
            }
            if (after_draw_hash) {
                after_draw_hash(i, published);
            }
        });
        // Delta and end hash are complete before scanned is set under the lock; workers and Retire
        // read them only once they have seen that flag.
        submission->delta.Capture(changes, *regs);
        submission->end_state_hash = hash;
        {
            std::scoped_lock lock{queue_mutex};
            submission->scanned = true;
            // A worker may have finished it, and the command processor too, before this walk:
            // it is folded into the base now rather than at the next submission's end.
            Retire();
        }
        work_wake.notify_all();
        hash_wake.notify_all();
        done_wake.notify_all();
        ++i;
    }
}

void DrawPreparation::WorkerLoop(std::stop_token stop, uint32_t index) {
    NameCurrentThread("duskrend:DrawPrep" + std::to_string(index));
    LowerPrepThreadPriority();
    auto regs = std::make_unique<Regs>();
    // These zeros last only until the first claim: `at` is still kNoState then, so the base is
    // copied over them.
    regs->reg_array.fill(0);
    regs->color_hints.fill(0);
    regs->depth_hint = 0;
    regs->serial.Bump();
    // Without a factory there is no preparer, and the worker walks registers but leaves the
    // records unfilled.
    std::unique_ptr<DrawPreparer> preparer = preparers ? preparers(index, *regs) : nullptr;
    // Every write to `regs` is marked here; the preparer may skip comparing the rest.
    RegBlockChanges written;
    written.all = true;
    if (preparer) {
        preparer->TrackWrites(&written);
    }
    PrepArena arena{block_pool.get()};
    uint64_t at = kNoState; // the sequence whose start state `regs` holds
    std::vector<std::shared_ptr<Submission>> deltas;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> claimed;
        deltas.clear();
        {
            std::unique_lock lock{queue_mutex};
            const auto claimable = [&]() -> std::shared_ptr<Submission> {
                if (!initialised) {
                    return nullptr;
                }
                const uint64_t now = current_sequence.load(std::memory_order_relaxed);
                const auto ready = [&](const Submission& s) {
                    // Submissions the command processor has passed are not worth filling, and
                    // those below the base can no longer be reached through deltas.
                    return s.sequence >= now && s.sequence >= base_sequence && s.scan_started &&
                           !s.claimed;
                };
                // The submission this worker's file is at comes first: nothing to catch up.
                if (at != kNoState) {
                    if (Submission* own = Find(at); own != nullptr && ready(*own)) {
                        return queue[at - queue.front()->sequence];
                    }
                }
                for (const std::shared_ptr<Submission>& s : queue) {
                    // Leaves alone a submission whose start state another worker already holds. A
                    // worker that finished 11 has 12 in idle_at, so the others look further and 12
                    // costs no catch-up.
                    if (ready(*s) && std::find(idle_at.begin(), idle_at.end(), s->sequence) ==
                                         idle_at.end()) {
                        return s;
                    }
                }
                return nullptr;
            };
            if (!work_wake.wait(lock, stop, [&] { return (claimed = claimable()) != nullptr; })) {
                return;
            }
            claimed->claimed = true;
            // Withdraws the reservation, since this worker's registers are about to move on.
            idle_at[index] = kNoState;
            // Deltas only lead forward, and those below the base are gone. With the base at 10, a
            // worker at 12 reaches 15 through the deltas of 12, 13 and 14; one at 9 or at 16
            // copies the base first.
            const bool reachable =
                at != kNoState && at >= base_sequence && claimed->sequence >= at;
            if (!reachable) {
                *regs = *base_regs;
                written.all = true;
                at = base_sequence;
            }
            if (!reachable || at != claimed->sequence) {
                ++catch_ups;
            }
            for (uint64_t s = at; s < claimed->sequence; ++s) {
                Submission* between = Find(s);
                if (between == nullptr || !between->scanned) {
                    // Not reachable from the held state: leave this one unprepared.
                    at = kNoState;
                    break;
                }
                // Only references are gathered under the lock. They keep the deltas alive while
                // they are applied outside it, even if Retire drops the entries meanwhile.
                deltas.push_back(queue[s - queue.front()->sequence]);
            }
        }
        if (at == kNoState) {
            std::scoped_lock lock{queue_mutex};
            // Marked prepared although no record was filled, so that WaitPrepared does not wait
            // for it. The next claim starts from the base.
            claimed->prepared = true;
            done_wake.notify_all();
            continue;
        }
        for (const std::shared_ptr<Submission>& s : deltas) {
            s->delta.ApplyTo(*regs, &written);
        }
        // Drops the references at once, so that retired submissions are not kept in memory during
        // the walk.
        deltas.clear();
        // The scanner folds the hashes, possibly still walking ahead of this worker: this walk
        // only writes registers and takes each draw's hash once the scanner has published it.
        const std::vector<uint64_t>& hashes = claimed->draw_hashes;
        uint32_t draw = 0;
        uint64_t passed_here = 0;
        bool stopped = false;
        arena.Reset();
        WalkPrepPackets(claimed->command_words, [&](const uint32_t* packet, uint32_t opcode) {
            if (stopped) {
                return;
            }
            // Done for each packet, even where no record is filled, so that the registers end at
            // the start state of the next submission.
            regs->ApplyStatePacketUnhashed(packet, &written);
            if (!IsPrepDrawOpcode(opcode)) {
                return;
            }
            // Counted before the tests that may skip the draw, to keep the index in step with the
            // scanner's.
            const uint32_t at_draw = draw++;
            if (!preparer || at_draw >= claimed->record_count ||
                claimed->sequence < current_sequence.load(std::memory_order_relaxed)) {
                return;
            }
            // A record the command processor has passed would never be read: a worker that
            // starts late walks only the registers until it is ahead again.
            const auto passed_by_reader = [&] {
                // Relaxed is enough: a stale value only costs a record that nobody reads.
                return at_draw < claimed->taken.load(std::memory_order_relaxed);
            };
            if (passed_by_reader()) {
                ++passed_here;
                return;
            }
            // The acquire pairs with the scanner's store, so a hash below the count is visible
            // here without the mutex.
            if (at_draw >= claimed->hashed.load(std::memory_order_acquire)) {
                if (!WaitForDrawHash(stop, *claimed, at_draw)) {
                    stopped = true;
                    return;
                }
                if (at_draw >= claimed->hashed.load(std::memory_order_acquire)) {
                    return; // the scan ended before this draw
                }
                // Asked again because the reader may have gone by during the wait.
                if (passed_by_reader()) {
                    ++passed_here;
                    return;
                }
            }
            preparer->Fill(hashes[at_draw], claimed->records[at_draw], arena);
            // Cleared only after a Fill. Marks from draws that were skipped add up, so the
            // preparer sees all the writes since its last comparison.
            written.blocks.reset();
            written.all = false;
        });
        // Also after a stop: the filled records point into these blocks.
        claimed->arena_blocks = arena.TakeBlocks();
        // The submission is not marked prepared, as its walk was cut short.
        if (stopped) {
            return;
        }
        at = claimed->sequence + 1;
        {
            std::scoped_lock lock{queue_mutex};
            passed += passed_here;
            claimed->prepared = true;
            // Reserves the following submission for this worker, whose registers now hold its
            // start state.
            idle_at[index] = at;
        }
        done_wake.notify_all();
    }
}

// True when the hash is there or the scan has ended, so the caller has to test the count again;
// false only for a stop.
bool DrawPreparation::WaitForDrawHash(std::stop_token stop, const Submission& submission,
                                      uint32_t draw) {
    std::unique_lock lock{queue_mutex};
    ++scan_waits;
    // Announced before the count is tested. The scanner looks at this number after each published
    // hash and skips the mutex and the wake while it is zero.
    hash_waiters.fetch_add(1, std::memory_order_seq_cst);
    const bool reached = hash_wake.wait(lock, stop, [&] {
        return draw < submission.hashed.load(std::memory_order_seq_cst) || submission.scanned;
    });
    // Relaxed will do: a count that looks too high for a moment only causes a needless wake.
    hash_waiters.fetch_sub(1, std::memory_order_relaxed);
    return reached;
}

} // namespace Vulkan
