#include "gpu/shim/duskrend_gpu_headless_frames.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "gpu/shim/capture/frame_capture_png.h"
#include "runtime/gpu_services/memory_manager.h"
#include "video_core/renderer_vulkan/vk_presenter_frame.h"

namespace {

// Frames carry only their size: nothing is shown. Flips run on the command-processor thread
// (prepare) and the vblank thread (present).
class HeadlessFrames final : public Libraries::VideoOut::FramePresenter {
public:
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup&,
                               uint64_t) override {}

    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                                uint64_t address) override {
        const Libraries::VideoOut::BufferAttribute& a = group.attrib;
        std::scoped_lock lock{mutex};
        Vulkan::Frame* frame = NextFrame(a.width, a.height);
        const std::string& png = FrameCapture::PresentedFramePngPath();
        if (png.empty()) {
            return frame;
        }
        // The display buffer was written back to guest memory when its pass ended.
        if (a.tiling_mode != Libraries::VideoOut::kTilingModeLinear) {
            ReportOnce("Frame capture: display buffers in the tiled layout are not written as "
                       "PNG files");
            return frame;
        }
        const uint64_t size = uint64_t{a.pitch_in_pixel} * a.height * 4;
        Core::MemoryManager& memory = Core::MemoryManager::Instance();
        if (memory.ClampToMapped(address, size) != size) {
            std::fprintf(stderr, "Frame capture: display buffer at %#llx is not mapped\n",
                         static_cast<unsigned long long>(address));
            return frame;
        }
        bytes.resize(size);
        memory.CopySparseMemory(address, bytes.data(), size);
        if (!FrameCapture::DisplayBytesToRgba(bytes, a.width, a.height, a.pitch_in_pixel,
                                              a.pixel_format, rgba)) {
            ReportOnce("Frame capture: this display buffer's pixel format is not written as a "
                       "PNG file");
            return frame;
        }
        if (FrameCapture::WritePng(png, a.width, a.height, rgba) && ++written == 1) {
            std::printf("Frame capture: each presented frame is written to %s\n", png.c_str());
            std::fflush(stdout);
        }
        return frame;
    }
    Vulkan::Frame* PrepareBlankFrame(bool) override {
        std::scoped_lock lock{mutex};
        return NextFrame(0, 0);
    }
    Vulkan::Frame* PrepareLastFrame() override {
        std::scoped_lock lock{mutex};
        return last;
    }
    void Present(Vulkan::Frame* frame, bool, bool) override {
        std::scoped_lock lock{mutex};
        last = frame;
    }
    void SetHdr(bool) override {}
    bool HdrSupported() override { return false; }
    void SetGamma(float) override {}

private:
    Vulkan::Frame* NextFrame(uint32_t width, uint32_t height) {
        Vulkan::Frame& frame = pool[next++ % pool.size()];
        frame.width = width;
        frame.height = height;
        return &frame;
    }
    void ReportOnce(const char* line) {
        if (!reported) {
            reported = true;
            std::fprintf(stderr, "%s\n", line);
        }
    }

    std::mutex mutex;
    // More frames than flips can be in flight (the driver queues at most a few).
    std::array<Vulkan::Frame, 8> pool{};
    uint32_t next = 0;
    Vulkan::Frame* last = nullptr;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> rgba;
    uint64_t written = 0;
    bool reported = false;
};

} // namespace

void duskrend_gpu_start_headless_videoout() {
    // Kept to the end of the process, as the driver's threads use it until then.
    auto* frames = new HeadlessFrames;
    Libraries::VideoOut::RegisterLib(nullptr, *frames,
                                     Libraries::GnmDriver::command_processor.get());
}
