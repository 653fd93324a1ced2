#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <x86intrin.h>

#include "common/assert.h"
#include "common/thread.h"
#include "platform/guest_tls.h"
#include "platform/virtual_memory.h"
#include "platform/word_wait.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace Vulkan {

namespace {

constexpr uint64_t kPipeLapMask = DrawPipe::kRingBytes - 1;

uint64_t PipeLapStart(uint64_t position) {
    return position & ~kPipeLapMask;
}

// The ring lies on large pages taken at once: 4096 first-touch faults on the producer's path
// would cost far more than the draws they carry.
uint8_t* AllocatePipeRing(uint8_t*& area) {
    const uint64_t bytes = DrawPipe::kRingBytes + Platform::kHugePageSize;
    area = static_cast<uint8_t*>(
        Platform::AllocateAnywhere(bytes, Platform::HostProtection::ReadWrite, false));
    ASSERT_MSG(area != nullptr, "No host memory for the draw pipe's ring");
    const uint64_t base = (reinterpret_cast<uint64_t>(area) + Platform::kHugePageSize - 1) &
                          ~(Platform::kHugePageSize - 1);
    Platform::AdviseHugePages(base, DrawPipe::kRingBytes);
    Platform::PrefaultWritable(base, DrawPipe::kRingBytes);
    return reinterpret_cast<uint8_t*>(base);
}

uint32_t ReadRingWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

void WriteRingWord(uint8_t* at, uint32_t word) {
    std::memcpy(at, &word, 4);
}

// Bytes of published entries the consumer fetches ahead while it runs one.
constexpr uint64_t kPrefetchAhead = 1024;

// The producer wrote the entries after `from` on another processor: bring their first lines
// into this one's cache while the current entry runs, instead of missing on each when it comes.
void PrefetchPublished(const uint8_t* ring, uint64_t from, uint64_t published) {
    const uint64_t index = from & kPipeLapMask;
    const uint64_t ahead = std::min(published - from, kPrefetchAhead);
    const uint64_t end = std::min<uint64_t>(index + ahead, DrawPipe::kRingBytes);
    for (uint64_t at = index & ~uint64_t{63}; at < end; at += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(ring + at), _MM_HINT_T0);
    }
}

} // namespace

int64_t DrawPipeSpinBudget(const char* value, const ProcessorCounts& counts) {
    if (value == nullptr) {
        const uint32_t processors =
            counts.affinity != 0 ? counts.affinity : std::max(counts.hardware, 1u);
        return processors < 12 ? 50 : 200;
    }
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    if (end == value || parsed <= 0) {
        return 0;
    }
    return parsed;
}

int64_t ProcessDrawPipeSpinBudget() {
    static const int64_t budget =
        DrawPipeSpinBudget(std::getenv("DUSKREND_PIPE_SPIN_US"), ReadProcessorCounts());
    return budget;
}

DrawPipe::DrawPipe(Handler handler_, void* context_)
    : DrawPipe(handler_, context_, Settings{}) {}

DrawPipe::DrawPipe(Handler handler_, void* context_, Settings settings)
    : handler(handler_), context(context_),
      spin_budget_us(settings.spin_budget_us < 0 ? ProcessDrawPipeSpinBudget()
                                                 : settings.spin_budget_us),
      on_thread_start(settings.on_thread_start), on_producer_block(settings.on_producer_block),
      producer_block_context(settings.producer_block_context),
      on_consumer_block(settings.on_consumer_block), on_consumer_woken(settings.on_consumer_woken),
      consumer_hook_context(settings.consumer_hook_context) {
    ring = AllocatePipeRing(ring_area);
    thread = std::jthread([this](std::stop_token stop) { DrawRecWorker(stop); });
}

DrawPipe::~DrawPipe() {
    WaitIdle(kWaitRasterizer);
    thread.request_stop();
    // The sequentially consistent increment is the full barrier between the request and the
    // wake: a consumer that read the old word is woken, one that reads the new sees the stop.
    wake.word.fetch_add(1, std::memory_order_seq_cst);
    Platform::WakeWordOne(wake.word);
    thread.join();
    Platform::ReleaseAddressRange(reinterpret_cast<uint64_t>(ring_area),
                                  kRingBytes + Platform::kHugePageSize);
}

uint8_t* DrawPipe::Begin(uint32_t payload_bytes) {
    // 32-bit arithmetic as the entry header holds it; a wrapped size is far above the limit.
    const uint64_t size = (uint64_t{payload_bytes} + kHeaderBytes + 63) & ~uint64_t{63};
    ASSERT_MSG(size <= kMaxEntryBytes, "Draw pipe entry of {} bytes is above {}", size,
               kMaxEntryBytes);
    uint64_t p = producer.write_position;
    if ((p & kPipeLapMask) + size > kRingBytes) {
        const uint64_t next = PipeLapStart(p) + kRingBytes;
        // The consumer must have left the lap the marker is written into.
        WaitExecuted(next - kRingBytes);
        WriteRingWord(ring + (p & kPipeLapMask), 0);
        producer.write_position = next;
        published.value.store(next, std::memory_order_release);
        p = next;
    }
    // The cached position only lags the consumer, so it never promises space that is not free.
    if (p + size - producer.known_executed > kRingBytes) {
        WaitExecuted(p + size - kRingBytes);
        producer.known_executed = executed.value.load(std::memory_order_acquire);
    }
    producer.pending_size = static_cast<uint32_t>(size);
    producer.pending_payload = payload_bytes;
    uint8_t* entry = ring + (p & kPipeLapMask);
    WriteRingWord(entry, static_cast<uint32_t>(size));
    return entry + kHeaderBytes;
}

void DrawPipe::End(uint32_t payload_length) {
    uint8_t* entry = ring + (producer.write_position & kPipeLapMask);
    // The handler would read past what Begin reserved.
    ASSERT_MSG(payload_length <= producer.pending_payload,
               "Draw pipe entry reserved for {} bytes committed with {}", producer.pending_payload,
               payload_length);
    WriteRingWord(entry + 4, payload_length);
    producer.write_position += producer.pending_size;
    // The exchange is the full barrier that makes the entry visible before its position.
    published.value.exchange(producer.write_position, std::memory_order_seq_cst);
    // The producer is the only writer: no locked increment.
    stats.queued_entries.store(stats.queued_entries.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    // Read after the exchange: a consumer that set its flag before it is woken here, one that
    // sets it later sees the new position and does not block. Taking the flag back makes this
    // the one wake-up of that sleep; the entries queued while the consumer gets going find it
    // clear and make no system call.
    if (wake.sleeping.load(std::memory_order_seq_cst) != 0 &&
        wake.sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
        wake.word.fetch_add(1, std::memory_order_seq_cst);
        wake.wake_calls.fetch_add(1, std::memory_order_relaxed);
        Platform::WakeWordOne(wake.word);
    }
}

uint64_t DrawPipe::WaitIdle(uint32_t category) {
    if (executed.value.load(std::memory_order_acquire) == producer.write_position) {
        return 0;
    }
    const uint32_t slot = std::min(category, kWaitRasterizer);
    stats.total_waits.fetch_add(1, std::memory_order_relaxed);
    stats.wait_counts[slot].fetch_add(1, std::memory_order_relaxed);
    const uint64_t start = __rdtsc();
    WaitExecuted(producer.write_position);
    const uint64_t cycles = __rdtsc() - start;
    stats.total_wait_cycles.fetch_add(cycles, std::memory_order_relaxed);
    stats.wait_cycles[slot].fetch_add(cycles, std::memory_order_relaxed);
    return cycles;
}

void DrawPipe::WaitExecuted(uint64_t target) {
    // Positions only grow and never pass what the producer committed, so "reached" is >=.
    const auto reached = [&] {
        return executed.value.load(std::memory_order_seq_cst) >= target;
    };
    // A short spin covers an entry that is about to finish; then the producer sleeps until the
    // consumer gets to the target, so that a loaded machine gives the consumer the processor.
    for (uint32_t spins = 0; spins < kProducerSpins; ++spins) {
        if (reached()) {
            return;
        }
        _mm_pause();
    }
    while (!reached()) {
        const uint32_t word = producer_wake.word.load(std::memory_order_seq_cst);
        // Published by the flag's store: a consumer that sees the flag sees this target.
        producer_wake.target.store(target, std::memory_order_relaxed);
        producer_wake.sleeping.store(1, std::memory_order_seq_cst);
        // Seen after the flag: the consumer either sees the flag or got there first.
        if (!reached()) {
            producer_wake.sleeps.fetch_add(1, std::memory_order_relaxed);
            if (on_producer_block != nullptr) {
                on_producer_block(producer_block_context);
            }
            Platform::WaitWord(producer_wake.word, word);
        }
        producer_wake.sleeping.store(0, std::memory_order_seq_cst);
    }
}

void DrawPipe::WakeWaitingProducer(uint64_t position) {
    // Read after the executed position's store; the exchange makes this the only wake-up of
    // that sleep.
    if (producer_wake.sleeping.load(std::memory_order_seq_cst) == 0 ||
        position < producer_wake.target.load(std::memory_order_relaxed) ||
        producer_wake.sleeping.exchange(0, std::memory_order_seq_cst) == 0) {
        return;
    }
    producer_wake.word.fetch_add(1, std::memory_order_seq_cst);
    producer_wake.wake_calls.fetch_add(1, std::memory_order_relaxed);
    Platform::WakeWordOne(producer_wake.word);
}

bool DrawPipe::WaitForWork(const std::stop_token& stop, uint64_t read_position) {
    using Clock = std::chrono::steady_clock;
    const auto end_time = Clock::now() + std::chrono::microseconds(spin_budget_us);
    uint64_t idle = 0;
    while (published.value.load(std::memory_order_acquire) == read_position) {
        if (stop.stop_requested()) {
            return false;
        }
        _mm_pause();
        ++idle;
        // The budget is not renewed: after a first sleep every 256 idle iterations sleep again.
        if (idle % 256 == 0 && Clock::now() >= end_time) {
            const uint32_t word = wake.word.load(std::memory_order_seq_cst);
            wake.spins_before_sleep.store(idle, std::memory_order_relaxed);
            wake.sleeps.fetch_add(1, std::memory_order_relaxed);
            wake.sleeping.exchange(1, std::memory_order_seq_cst);
            if (published.value.load(std::memory_order_seq_cst) == read_position &&
                !stop.stop_requested()) {
                if (on_consumer_block != nullptr) {
                    on_consumer_block(consumer_hook_context);
                }
                Platform::WaitWord(wake.word, word);
                if (on_consumer_woken != nullptr) {
                    on_consumer_woken(consumer_hook_context);
                }
            }
            wake.sleeping.store(0, std::memory_order_seq_cst);
        }
    }
    return true;
}

void DrawPipe::DrawRecWorker(std::stop_token stop) {
    NameCurrentThread("duskrend:DrawRec");
    if (on_thread_start != nullptr) {
        on_thread_start();
    }
    wake.thread_id.store(static_cast<uint32_t>(Platform::CurrentThreadSystemId()),
                         std::memory_order_release);
    uint64_t r = 0;
    uint64_t known_published = 0;
    for (;;) {
        // A stop is only seen while the pipe is empty: every committed entry runs first.
        if (known_published == r) {
            if (published.value.load(std::memory_order_acquire) == r && !WaitForWork(stop, r)) {
                return;
            }
            known_published = published.value.load(std::memory_order_acquire);
        }
        const uint8_t* entry = ring + (r & kPipeLapMask);
        const uint32_t size = ReadRingWord(entry);
        if (size == 0) {
            r = PipeLapStart(r) + kRingBytes;
        } else {
            if (known_published > r + size) {
                PrefetchPublished(ring, r + size, known_published);
            }
            const uint64_t start = __rdtsc();
            handler(context, entry + kHeaderBytes, ReadRingWord(entry + 4));
            // The consumer is the only writer: no locked add.
            stats.execution_cycles.store(
                stats.execution_cycles.load(std::memory_order_relaxed) + (__rdtsc() - start),
                std::memory_order_relaxed);
            r += size;
        }
        executed.value.store(r, std::memory_order_seq_cst);
        WakeWaitingProducer(r);
    }
}

} // namespace Vulkan
