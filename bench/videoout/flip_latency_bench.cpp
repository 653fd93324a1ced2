// A stand-in game flipping through the VideoOut driver at 60 and 30 frames per second (one flip,
// then a wait on its flip event, as games do), beside a naive display loop that sleeps one
// interval and shows whatever was queued. Figures, as counters: the vblank period against the
// target interval (mean, standard deviation, 99th percentile of the deviation, mean error in
// per cent), the latency from flip submission to the present in vblank intervals (mean and 99th
// percentile), and the frame-time jitter (standard deviation of the time between presents, and
// its mean against the target frame time).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/settings/settings_store.h"

namespace {

using namespace Libraries::VideoOut;

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Times of each frame's preparation (on the submitting thread) and of its present.
class TimingPresenter : public FramePresenter {
public:
    void RegisterDisplayBuffer(const BufferAttributeGroup&, uint64_t) override {}
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup&, uint64_t) override {
        std::scoped_lock lock{mutex};
        submitted.push_back(NowNs());
        return reinterpret_cast<Vulkan::Frame*>(submitted.size());
    }
    Vulkan::Frame* PrepareBlankFrame(bool) override { return nullptr; }
    Vulkan::Frame* PrepareLastFrame() override { return nullptr; }
    void Present(Vulkan::Frame* frame, bool, bool game_picture) override {
        if (game_picture) {
            std::scoped_lock lock{mutex};
            presented.resize(std::max(presented.size(), reinterpret_cast<size_t>(frame)));
            presented[reinterpret_cast<size_t>(frame) - 1] = NowNs();
        }
    }
    void SetHdr(bool) override {}
    bool HdrSupported() override { return false; }
    void SetGamma(float) override {}

    std::mutex mutex;
    std::vector<int64_t> submitted;
    std::vector<int64_t> presented;
};

struct Stats {
    double mean = 0, stddev = 0, p99_deviation = 0;
};

Stats Measure(const std::vector<double>& values, double target) {
    Stats stats;
    if (values.empty()) {
        return stats;
    }
    for (const double v : values) {
        stats.mean += v / static_cast<double>(values.size());
    }
    std::vector<double> deviation;
    for (const double v : values) {
        stats.stddev += (v - stats.mean) * (v - stats.mean) / static_cast<double>(values.size());
        deviation.push_back(std::fabs(v - target));
    }
    stats.stddev = std::sqrt(stats.stddev);
    std::sort(deviation.begin(), deviation.end());
    stats.p99_deviation = deviation[deviation.size() * 99 / 100];
    return stats;
}

// Time between neighbours; -1 marks a gap that no difference spans.
std::vector<double> Differences(const std::vector<int64_t>& times) {
    std::vector<double> out;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i] >= 0 && times[i - 1] >= 0) {
            out.push_back(static_cast<double>(times[i] - times[i - 1]));
        }
    }
    return out;
}

// Nanosecond times of consecutive ticks only: a missed tick starts a new run, marked by -1.
std::vector<int64_t> TickTimes(const std::vector<std::pair<uint64_t, uint64_t>>& ticks) {
    const double ns_per_tick = 1e9 / static_cast<double>(duskrend_gpu_tsc_frequency());
    std::vector<int64_t> out;
    for (size_t i = 0; i < ticks.size(); ++i) {
        if (i > 0 && ticks[i].first != ticks[i - 1].first + 1) {
            out.push_back(-1);
        }
        out.push_back(static_cast<int64_t>(static_cast<double>(ticks[i].second) * ns_per_tick));
    }
    return out;
}

void ReportRun(benchmark::State& state, const std::vector<int64_t>& vblanks,
            const std::vector<int64_t>& submitted, const std::vector<int64_t>& presented,
            int64_t interval, int32_t frame_rate) {
    const Stats period = Measure(Differences(vblanks), static_cast<double>(interval));
    state.counters["target_ns"] = static_cast<double>(interval);
    state.counters["vblank_mean_ns"] = period.mean;
    state.counters["vblank_stddev_ns"] = period.stddev;
    state.counters["vblank_p99_dev_ns"] = period.p99_deviation;
    state.counters["vblank_error_pct"] = 100.0 * (period.mean - interval) / interval;
    std::vector<double> latency;
    for (size_t i = 0; i < std::min(submitted.size(), presented.size()); ++i) {
        if (presented[i] != 0) {
            latency.push_back(static_cast<double>(presented[i] - submitted[i]) / interval);
        }
    }
    std::sort(latency.begin(), latency.end());
    const Stats lat = Measure(latency, 0.0);
    state.counters["latency_mean_vblanks"] = lat.mean;
    state.counters["latency_p99_vblanks"] =
        latency.empty() ? 0 : latency[latency.size() * 99 / 100];
    const double frame_target = static_cast<double>(interval) * (60.0 / frame_rate);
    const Stats frames = Measure(Differences(presented), frame_target);
    state.counters["frame_mean_ns"] = frames.mean;
    state.counters["frame_jitter_ns"] = frames.stddev;
    state.counters["frame_p99_dev_ns"] = frames.p99_deviation;
    state.counters["frames"] = static_cast<double>(presented.size());
}

constexpr int kSeconds = 2;

void BM_DriverFlips(benchmark::State& state) {
    const auto frame_rate = static_cast<int32_t>(state.range(0));
    GetSettingsStore().frame_rate = frame_rate;
    const int64_t interval = VblankIntervalNs();
    std::vector<int64_t> vblanks, submitted, presented;
    for (auto _ : state) {
        TimingPresenter presenter;
        std::fflush(stdout);
        VideoOutDriver driver(1920, 1080, presenter);
        VideoOutPort* port = driver.GetPort(1);
        driver.Open(nullptr);
        const uint64_t addresses[2] = {0x100000000, 0x100400000};
        const BufferAttribute attribute{.pixel_format = kPixelFormatA8B8G8R8Srgb,
                                        .tiling_mode = kTilingModeLinear,
                                        .width = 64,
                                        .height = 36,
                                        .pitch_in_pixel = 64};
        driver.RegisterBuffers(port, 0, addresses, 2, &attribute);
        auto queue = Libraries::Kernel::CreateEventQueue("flip bench");
        Libraries::Kernel::KernelEvent event;
        event.record.ident = 6;
        event.record.filter = -13;
        event.record.flags = Libraries::Kernel::EV_CLEAR;
        queue->AddEvent(std::move(event));
        {
            std::scoped_lock lock{port->flip_mutex};
            port->flip_events.push_back(static_cast<uint64_t>(queue->Handle()));
        }
        // The vblank times as each tick stamped them (its time-stamp counter), read by a waiter
        // on the port's vblank condition; a tick the waiter missed leaves a gap.
        std::vector<std::pair<uint64_t, uint64_t>> ticks;  // count, tsc
        std::jthread watcher([&](std::stop_token stop) {
            std::unique_lock lock{port->label_mutex};
            uint64_t seen = port->vblank_status.count;
            while (!stop.stop_requested()) {
                port->vblank_cv.wait_for(lock, std::chrono::milliseconds(100),
                                         [&] { return port->vblank_status.count != seen; });
                if (port->vblank_status.count != seen) {
                    seen = port->vblank_status.count;
                    ticks.emplace_back(seen, port->vblank_status.tsc);
                }
            }
        });
        const int64_t end = NowNs() + kSeconds * 1'000'000'000LL;
        for (int64_t arg = 0; NowNs() < end; ++arg) {
            driver.SubmitFlip(port, static_cast<int32_t>(arg % 2), arg, true);
            Libraries::Kernel::GuestEventRecord shown{};
            queue->WaitForEvents(&shown, 1, 1'000'000);
        }
        watcher.request_stop();
        watcher.join();
        vblanks = TickTimes(ticks);
        driver.Close(1);
        std::scoped_lock lock{presenter.mutex};
        submitted = presenter.submitted;
        presented = presenter.presented;
        Libraries::Kernel::DeleteEventQueueHandle(static_cast<int32_t>(queue->Handle()));
    }
    GetSettingsStore().frame_rate = 60;
    presented.resize(std::min(presented.size(), submitted.size()));
    ReportRun(state, vblanks, submitted, presented, interval, frame_rate);
}
BENCHMARK(BM_DriverFlips)->Arg(60)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer: a display thread that sleeps one interval, then shows the oldest queued frame (at
// 30 frames per second only on even vblanks); the game queues a frame and waits until shown.
void BM_NaiveDisplayLoop(benchmark::State& state) {
    const auto frame_rate = static_cast<int32_t>(state.range(0));
    const int64_t interval = VblankIntervalFor(60, true, 0.0);
    std::vector<int64_t> vblanks, submitted, presented;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable shown_cv;
        std::deque<size_t> queued;
        size_t shown = 0;
        std::jthread display([&](std::stop_token stop) {
            for (uint64_t count = 0; !stop.stop_requested(); ++count) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(interval));
                const int64_t now = NowNs();
                std::scoped_lock lock{mutex};
                vblanks.push_back(now);
                if ((frame_rate > 30 || count % 2 == 0) && !queued.empty()) {
                    presented.resize(queued.front() + 1);
                    presented[queued.front()] = NowNs();
                    queued.pop_front();
                    ++shown;
                    shown_cv.notify_all();
                }
            }
        });
        const int64_t end = NowNs() + kSeconds * 1'000'000'000LL;
        while (NowNs() < end) {
            std::unique_lock lock{mutex};
            const size_t frame = submitted.size();
            submitted.push_back(NowNs());
            queued.push_back(frame);
            shown_cv.wait_for(lock, std::chrono::seconds(1), [&] { return shown > frame; });
        }
        display.request_stop();
    }
    presented.resize(std::min(presented.size(), submitted.size()));
    ReportRun(state, vblanks, submitted, presented, interval, frame_rate);
}
BENCHMARK(BM_NaiveDisplayLoop)->Arg(60)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
