/*
 * Runs one task at a time on a helper thread while the posting thread goes on with other work.
 * Post fills a single task slot and raises the submitted count; the worker runs the slot's task
 * and stores the count it saw as completed, and Join waits until the two match. The slot is
 * overwritten by each Post, so a posted task must be joined before the next one.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_helper.h"

#include <algorithm>

#include <fmt/format.h>
#include <x86intrin.h>

#include "common/atomic_wait.h"
#include "common/thread.h"

namespace Vulkan {

namespace {

// Set by the worker loop. Join tests it because a task that joined its own helper would wait for
// itself forever.
thread_local bool texture_helper_thread = false;
// The helper whose task this thread posted and has not joined yet.
thread_local const TextureBindHelper* posted_helper = nullptr;

constexpr auto kTextureHelperSpin = std::chrono::microseconds(100);

} // namespace

bool TextureBindHelper::OnHelperThread() {
    return texture_helper_thread;
}

void TextureBindHelper::Start() {
    if (enabled != 0) {
        return;
    }
    thread = std::jthread([this](std::stop_token stop) { TexBindWorker(stop); });
    enabled = 1;
}

void TextureBindHelper::Stop() {
    if (!thread.joinable()) {
        return;
    }
    thread.request_stop();
    // Must follow the stop request, so that a worker seeing the new count also sees the request.
    // The changed value is what ends a blocked wait; a notify alone would not.
    submitted.value.fetch_add(1, std::memory_order_seq_cst);
    submitted.value.notify_one();
    thread.join();
    enabled = 0;
}

void TextureBindHelper::Post(Task task_, void* argument_) {
    // No thread would ever finish it, and the next join would wait forever.
    if (enabled == 0) {
        task_(argument_);
        return;
    }
    posted_helper = this;
    task.store(task_, std::memory_order_relaxed);
    argument.store(argument_, std::memory_order_relaxed);
    pending.store(1, std::memory_order_relaxed);
    // The increment is the full barrier that publishes the task before the helper sees it.
    submitted.value.fetch_add(1, std::memory_order_seq_cst);
    // Pairs with the worker's exchange: either this load reads 1 and the wake is sent, or the
    // worker's wait finds the new count and does not block. Weaker orders could let both sides
    // miss each other.
    if (sleeping.value.load(std::memory_order_seq_cst) == 1) {
        submitted.value.notify_one();
    }
}

void TextureBindHelper::JoinIfPosted() {
    if (posted_helper == this) {
        Join();
    }
}

void TextureBindHelper::Join() {
    if (posted_helper == this) {
        posted_helper = nullptr;
    }
    if (texture_helper_thread || pending.load(std::memory_order_acquire) != 1) {
        return;
    }
    const uint64_t target = submitted.value.load(std::memory_order_acquire);
    if (completed.value.load(std::memory_order_acquire) != target) {
        waited_joins.fetch_add(1, std::memory_order_release);
        const uint64_t start = __rdtsc();
        // On a host with more runnable threads than processors a spin can keep the helper it
        // waits for off the processor: block after a short spin.
        Common::WaitAtLeast(completed.value, target);
        wait_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
    }
    pending.store(0, std::memory_order_release);
}

void TextureBindHelper::TexBindWorker(std::stop_token stop) {
    NameCurrentThread("duskrend:TexBind");
    texture_helper_thread = true;
    uint64_t last = 0;
    for (;;) {
        if (stop.stop_requested()) {
            return;
        }
        const uint64_t s = submitted.value.load(std::memory_order_seq_cst);
        if (s != last) {
            // Stop's own increment comes after its request: the last task does not run again.
            if (stop.stop_requested()) {
                return;
            }
            const Task run = task.load(std::memory_order_relaxed);
            const uint64_t start = __rdtsc();
            if (run != nullptr) {
                run(argument.load(std::memory_order_relaxed));
            }
            // Added before completed is stored, so a thread that has joined reads a total that
            // includes this task.
            work_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
            completed.value.store(s, std::memory_order_seq_cst);
            completed.value.notify_all();
            last = s;
            continue;
        }
        using Clock = std::chrono::steady_clock;
        const auto end_time = Clock::now() + kTextureHelperSpin;
        for (uint64_t idle = 1; submitted.value.load(std::memory_order_acquire) == last; ++idle) {
            _mm_pause();
            // The clock is read once in 256 pauses to keep the loop cheap. Past the deadline the
            // thread blocks until the count moves on from last.
            if (idle % 256 == 0 && Clock::now() >= end_time) {
                sleeping.value.exchange(1, std::memory_order_seq_cst);
                submitted.value.wait(last, std::memory_order_seq_cst);
                sleeping.value.store(0, std::memory_order_release);
            }
        }
    }
}

// Sorts one fork by the jobs the helper did: of 3 jobs, 0 counts as serial, 2 as partly, 3 as
// parallel.
void TextureBindCounts::CountFork(uint32_t by_helper, uint32_t jobs) {
    if (by_helper == 0) {
        ++serial;
    } else if (by_helper < jobs) {
        ++partly;
    } else {
        ++parallel;
    }
}

std::string TextureBindStatistics::Line(const TextureBindCounts& counts, uint64_t work_cycles,
                                        uint64_t wait_cycles) {
    // Serial binds are left out of the average, and the floor of 1 avoids dividing by zero. With
    // 600 parallel and 200 partly, 8,000,000 work cycles print as 10000 per fork.
    const double forks =
        static_cast<double>(std::max<uint64_t>(counts.parallel + counts.partly, 1));
    return fmt::format("Texture helper: {} binds in parallel, {} partly, {} serial; per fork "
                       "{:.0f} cycles helper task, {:.0f} cycles GPU thread wait\n",
                       counts.parallel, counts.partly, counts.serial,
                       static_cast<double>(work_cycles) / forks,
                       static_cast<double>(wait_cycles) / forks);
}

std::optional<std::string> TextureBindStatistics::Poll(TextureBindCounts& counts,
                                                       TextureBindHelper& helper,
                                                       std::chrono::steady_clock::time_point now) {
    if (!last_print) {
        last_print = now;
    }
    // Both conditions must hold in the same call: a total of 1024 reached after 3 seconds prints
    // nothing, and the next chance is at 2048. The first call only starts the interval.
    if (counts.Total() % 1024 != 0 || now - *last_print < std::chrono::seconds(5)) {
        return std::nullopt;
    }
    last_print = now;
    std::string line = Line(counts, helper.TakeWorkCycles(), helper.WaitCycles());
    helper.ResetWaitCycles();
    counts = {};
    return line;
}

} // namespace Vulkan
