#pragma once
// What the rasterizer keeps for its draw pipe: the pipe and the constant ring, the register
// mirror the draw-record thread records with, the pending GPU writes, the kept draw-preparation
// submissions, the upload lists of the packet being queued and of the packet being executed,
// and the statistics of the pipe's waits.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_upload.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_gpu_writes.h"

namespace Vulkan {

// A stage's constant uploads: at most one per buffer resource.
inline constexpr uint32_t kMaxStageUploads = 40;

namespace HandoffThread {
// Visible here so that the reads below inline: a draw reads it about ten times.
inline thread_local const AmdGpu::Liverpool::Regs* installed_registers = nullptr;
} // namespace HandoffThread

// The register file installed on the calling thread (the draw-record thread while it executes a
// packet), or null: register reads of the record operations use it instead of the live file.
inline const AmdGpu::Liverpool::Regs* InstalledRegisters() {
    return HandoffThread::installed_registers;
}
// Installs a register file on the calling thread (null: none), as the texture-bind helper does
// for the draw it binds.
inline void InstallRegisters(const AmdGpu::Liverpool::Regs* registers) {
    HandoffThread::installed_registers = registers;
}
// The compute dispatch state of the dispatch packet being executed on this thread, or null.
const uint8_t* InstalledDispatchBlock();
// Whether the calling thread is a draw pipe's draw-record thread.
bool OnDrawRecordThread();

// `DUSKREND_PIPE_VERIFY`: every N-th queued entry carries the register file (0: none).
uint64_t DrawPipeVerifyPeriod(const char* value);

struct Rasterizer::PipeState final : DrawPacketTarget {
    explicit PipeState(Rasterizer& owner);
    PipeState(const PipeState&) = delete;
    PipeState& operator=(const PipeState&) = delete;

    // Executing a packet on the draw-record thread.
    void RunOperation(AmdGpu::InOrderOperation operation,
                      std::span<const uint8_t> arguments) override;
    AmdGpu::Liverpool::Regs& Mirror() override { return *mirror; }
    void InstallStages(std::span<const DrawPipeStage> stages) override;
    void VerifyPacket(const DrawPipePacketView& packet) override;
    void Record(const DrawPipePacketView& packet) override;
    void NoteRingUse(uint64_t position) override;

    Rasterizer& rasterizer;
    std::unique_ptr<ConstantRing> ring;
    std::unique_ptr<AmdGpu::Liverpool::Regs> mirror;
    bool mirror_seeded = false;
    PendingGpuWrites pending_writes;
    struct KeptSubmission {
        uint64_t sequence;
        std::shared_ptr<void> owner;
    };
    std::deque<KeptSubmission> kept_submissions;

    // The command-processor thread's upload lists of the packet being queued.
    std::array<std::array<ConstantUpload, kMaxStageUploads>, kMaxPipeStages> queue_uploads{};
    std::array<uint32_t, kMaxPipeStages> queue_upload_counts{};
    std::array<uint16_t, kPipeRegisterBlocks> queue_blocks{};
    uint64_t storage_alignment = 1;
    // The guest ranges of the packet being queued, each reserved once in the ring (stages that
    // read the same range share its copy) and copied together before the packet is written.
    struct QueuedCopy {
        uint64_t address;
        uint64_t length;
        uint64_t ring_offset;
        uint8_t* data;
        // The V#'s byte size, before clamping to mapped memory.
        uint64_t sharp_bytes;
    };
    std::array<QueuedCopy, kMaxPipeStages * kMaxStageUploads> queue_copies{};
    uint32_t queue_copy_count = 0;

    // The draw-record thread's view of the packet being executed.
    std::array<ConstantRingStage, kMaxPipeStages> ring_stages{};
    uint32_t ring_stage_count = 0;
    ConstantRingView ring_view{};

    // PrintDrawPipeStats' baseline and the cycles waited per call site.
    bool stats_started = false;
    std::chrono::steady_clock::time_point stats_time{};
    uint64_t stats_cycles = 0;
    uint64_t stats_entries = 0;
    uint64_t stats_waits = 0;
    uint64_t stats_wait_cycles = 0;
    uint64_t stats_execution_cycles = 0;
    std::map<std::string, uint64_t, std::less<>> site_cycles;
    // How a verify packet runs a stage's walker again.
    SrtWalkerRunner walker_runner = nullptr;
    std::function<bool(const DrawPipePacketView&)> packet_probe;

    // Constructed last: its thread calls back into everything above.
    std::unique_ptr<DrawPipe> pipe;
};

} // namespace Vulkan
