#pragma once
// The presenter as the VideoOut driver sees it.
#include "core/libraries/videoout/driver.h"

namespace Vulkan {
class Presenter;
}

namespace Libraries::VideoOut {

class PresenterFrames final : public FramePresenter {
public:
    // Connects the frame statistics' compiler line to the presenter's pipeline cache while this
    // lives.
    explicit PresenterFrames(Vulkan::Presenter& presenter_);
    ~PresenterFrames() override;
    PresenterFrames(const PresenterFrames&) = delete;
    PresenterFrames& operator=(const PresenterFrames&) = delete;

    void RegisterDisplayBuffer(const BufferAttributeGroup& group, uint64_t address) override;
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, uint64_t address) override;
    Vulkan::Frame* PrepareBlankFrame(bool on_present_thread) override;
    Vulkan::Frame* PrepareLastFrame() override;
    void Present(Vulkan::Frame* frame, bool reusing, bool game_picture) override;
    void SetHdr(bool hdr) override;
    bool HdrSupported() override;
    void SetGamma(float gamma) override;
    void Discard(Vulkan::Frame* frame) override;

private:
    Vulkan::Presenter& presenter;
};

} // namespace Libraries::VideoOut
