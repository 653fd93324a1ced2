#include "gpu/shim/duskrend_gpu_headless_frames.h"

#include <array>
#include <atomic>
#include <mutex>

#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/presented_frame_png.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_frame.h"

namespace {

// Frames carry only their size: nothing is shown. Flips run on the command-processor thread
// (prepare) and the vblank thread (present, in place: there is nothing to wait for).
class HeadlessFrames final : public Libraries::VideoOut::FramePresenter {
public:
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup&,
                               uint64_t) override {}

    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                                uint64_t address) override {
        Libraries::VideoOut::WritePresentedFramePng(group.attrib, address);
        std::scoped_lock lock{mutex};
        return NextFrame(group.attrib.width, group.attrib.height);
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
    bool PresentsInPlace() const override { return true; }

private:
    Vulkan::Frame* NextFrame(uint32_t width, uint32_t height) {
        Vulkan::Frame& frame = pool[next++ % pool.size()];
        frame.width = width;
        frame.height = height;
        return &frame;
    }

    std::mutex mutex;
    // More frames than flips can be in flight (the driver queues at most a few).
    std::array<Vulkan::Frame, 8> pool{};
    uint32_t next = 0;
    Vulkan::Frame* last = nullptr;
};

} // namespace

void duskrend_gpu_start_headless_videoout() {
    // Kept to the end of the process, as the driver's threads use it until then.
    auto* frames = new HeadlessFrames;
    Libraries::VideoOut::RegisterLib(nullptr, *frames,
                                     Libraries::GnmDriver::command_processor.get());
}
