#pragma once
// A rasterizer stand-in for command-processor tests and benchmarks. It records every call as a
// line of text (or only counts them), and its draw pipe can hold in-order operations until the
// test executes them, as the draw-record thread would.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "video_core/amdgpu/rasterizer_interface.h"

namespace TestSupport {

class FakeRasterizer : public AmdGpu::RasterizerInterface {
public:
    // With `record` off only the counters move (benchmarks).
    explicit FakeRasterizer(bool record_ = true) : record{record_} {}

    // Switches: a draw pipe that holds operations, debug markers, draw preparation.
    bool pipe = false;
    bool markers = false;
    bool preparation = false;

    void Draw(bool indexed, uint32_t index_offset, const Vulkan::PreparedDraw* prepared) override {
        draws.fetch_add(1, std::memory_order_relaxed);
        if (on_draw) {
            on_draw();
        }
        Note([&] { return fmt::format("Draw indexed={} offset={} prepared={}", indexed, index_offset,
                         reinterpret_cast<uintptr_t>(prepared)); });
    }
    void DrawIndirect(bool indexed, uint64_t base, uint32_t offset, uint32_t stride,
                      uint32_t max_count, uint64_t count_address, uint32_t base_vertex,
                      uint32_t start_instance) override {
        draws.fetch_add(1, std::memory_order_relaxed);
        Note([&] { return fmt::format("DrawIndirect indexed={} base={:#x} offset={} stride={} count={} "
                         "count_address={:#x} locations={},{}",
                         indexed, base, offset, stride, max_count, count_address, base_vertex,
                         start_instance); });
    }
    void DispatchDirect() override {
        Note([] { return std::string("DispatchDirect"); });
    }
    void DispatchIndirect(uint64_t address, uint32_t offset, uint32_t size) override {
        Note([&] { return fmt::format("DispatchIndirect {:#x} {} {}", address, offset, size); });
    }

    bool RunInOrder(AmdGpu::InOrderOperation operation, std::span<const uint8_t> args,
                    uint64_t mask_bits) override {
        Note([&] { return fmt::format("RunInOrder bytes={} bits={:#x}", args.size(), mask_bits); });
        if (!pipe) {
            operation(*this, args);
            return false;
        }
        std::scoped_lock lock{pipe_lock};
        held.push_back({operation, {args.begin(), args.end()}});
        write_position.fetch_add(1, std::memory_order_release);
        return true;
    }
    void WaitDrawPipe(uint32_t category, std::string_view label) override {
        pipe_waits.fetch_add(1, std::memory_order_relaxed);
        last_wait_category.store(category, std::memory_order_release);
        // A no-op on the draw-record thread itself, as on the real pipe.
        if (!in_pipe) {
            ExecuteHeld(SIZE_MAX);
        }
    }
    bool HasDrawPipe() const override {
        return pipe;
    }
    uint64_t DrawPipeWritePosition() const override {
        return write_position.load(std::memory_order_acquire);
    }
    uint64_t DrawPipeExecutedPosition() const override {
        return executed_position.load(std::memory_order_acquire);
    }
    bool IsDrawRecordThread() const override {
        return std::this_thread::get_id() == draw_record_thread;
    }
    void NotePendingGpuWrite(uint64_t address, uint64_t size) override {
        Note([&] { return fmt::format("NotePendingGpuWrite {:#x} {}", address, size); });
    }
    void KeepSubmissionAlive() override {
        Note([] { return std::string("KeepSubmissionAlive"); });
    }

    bool DebugMarkersEnabled() const override {
        return markers;
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Note([&] { return fmt::format("MarkerBegin {} guest={}", label, from_guest); });
    }
    void ScopeMarkerEnd(bool from_guest) override {
        Note([&] { return fmt::format("MarkerEnd guest={}", from_guest); });
    }
    void ScopedMarkerInsertColor(std::string_view label, uint32_t color,
                                 bool from_guest) override {
        Note([&] { return fmt::format("MarkerColor {} {:#x} guest={}", label, color, from_guest); });
    }

    void WaitRecorder() override {}
    void WaitIssuedHostCopies() override {
        host_copy_waits.fetch_add(1, std::memory_order_relaxed);
    }
    // Runs the callback at once, as a scheduler with no host copies outstanding would, or hands
    // it to `defer_signal` (a test's stand-in for the recorder thread) when one is set.
    void SignalAfterHostCopies(std::function<void()> callback) override {
        Note([] { return std::string("SignalAfterHostCopies"); });
        if (defer_signal) {
            defer_signal(std::move(callback));
            return;
        }
        callback();
    }
    void ProcessDownloadImages() override {
        Note([] { return std::string("ProcessDownloadImages"); });
    }
    void Finish() override {
        Note([] { return std::string("Finish"); });
    }

    // Reads come from `gds`; fills and copies are only recorded.
    uint32_t ReadDataFromGds(uint32_t offset) override {
        Note([&] { return fmt::format("ReadDataFromGds {:#x}", offset); });
        uint32_t value = 0;
        if (offset + sizeof(value) <= sizeof(gds)) {
            std::memcpy(&value, reinterpret_cast<const uint8_t*>(gds.data()) + offset, 4);
        }
        return value;
    }
    void FillBuffer(uint64_t address, uint32_t size, uint32_t value, bool is_gds) override {
        Note([&] { return fmt::format("FillBuffer {:#x} {} {:#x} gds={}", address, size, value,
                                      is_gds); });
    }
    void CopyBuffer(uint64_t target, uint64_t source, uint32_t size, bool target_is_gds,
                    bool source_is_gds) override {
        Note([&] { return fmt::format("CopyBuffer {:#x} <- {:#x} {} gds={},{}", target, source,
                                      size, target_is_gds, source_is_gds); });
    }

    void OnSubmit() override {
        on_submits.fetch_add(1, std::memory_order_relaxed);
    }
    void Flush() override {
        flushes.fetch_add(1, std::memory_order_relaxed);
        if (on_flush) {
            on_flush();
        }
    }

    bool HasDrawPreparation() const override {
        return preparation;
    }
    std::shared_ptr<void> BuildSubmission(std::span<const uint32_t> dcb) override {
        return std::make_shared<size_t>(dcb.size());
    }
    void EnqueueSubmission(uint64_t sequence, std::shared_ptr<void>) override {
        Note([&] { return fmt::format("Enqueue {}", sequence); });
    }
    void BeginSubmission(uint64_t sequence, const AmdGpu::Liverpool::Regs&, uint64_t) override {
        Note([&] { return fmt::format("Begin {}", sequence); });
    }
    const Vulkan::PreparedDraw* NextPrepared() override {
        return reinterpret_cast<const Vulkan::PreparedDraw*>(++prepared_handed);
    }
    void EndSubmission() override {
        Note([] { return std::string("End"); });
    }

    // Runs up to `count` held operations in queue order, as the draw-record thread would.
    void ExecuteHeld(size_t count) {
        std::scoped_lock lock{pipe_lock};
        // An operation may stop by throwing (the fuzz harness's stops): the flag still drops.
        struct InPipe {
            bool& flag;
            ~InPipe() {
                flag = false;
            }
        } guard{in_pipe};
        in_pipe = true;
        for (; count > 0 && !held.empty(); --count) {
            Held next = std::move(held.front());
            held.pop_front();
            // Counted as executed also when it stops, so that the positions meet again.
            struct Executed {
                std::atomic<uint64_t>& position;
                ~Executed() {
                    position.fetch_add(1, std::memory_order_release);
                }
            } executed{executed_position};
            next.operation(*this, next.args);
        }
    }
    // Forgets the held operations without running them; their positions count as executed.
    void DropHeld() {
        std::scoped_lock lock{pipe_lock};
        executed_position.fetch_add(held.size(), std::memory_order_release);
        held.clear();
    }
    size_t HeldCount() {
        std::scoped_lock lock{pipe_lock};
        return held.size();
    }

    std::vector<std::string> Calls() {
        std::scoped_lock lock{calls_lock};
        return calls;
    }
    void ClearCalls() {
        std::scoped_lock lock{calls_lock};
        calls.clear();
    }

    std::atomic<uint64_t> draws{0};
    std::atomic<uint64_t> pipe_waits{0};
    std::atomic<uint64_t> on_submits{0};
    std::atomic<uint64_t> flushes{0};
    std::atomic<uint64_t> host_copy_waits{0};
    std::atomic<uint32_t> last_wait_category{0};
    std::thread::id draw_record_thread{};
    std::array<uint32_t, 0x4000> gds{};
    // Called inside every direct draw, on the command-processor thread.
    std::function<void()> on_draw;
    // Called inside every flush, on the command-processor thread.
    std::function<void()> on_flush;
    // Takes the callbacks of SignalAfterHostCopies instead of running them.
    std::function<void(std::function<void()>)> defer_signal;

private:
    struct Held {
        AmdGpu::InOrderOperation operation;
        std::vector<uint8_t> args;
    };

    template <typename Make>
    void Note(Make&& make) {
        if (record) {
            std::string text = make();
            std::scoped_lock lock{calls_lock};
            calls.push_back(std::move(text));
        }
    }

    bool record;
    std::mutex calls_lock;
    std::vector<std::string> calls;
    std::recursive_mutex pipe_lock;
    std::deque<Held> held;
    bool in_pipe = false;
    std::atomic<uint64_t> write_position{0};
    std::atomic<uint64_t> executed_position{0};
    uintptr_t prepared_handed = 0;
};

} // namespace TestSupport
