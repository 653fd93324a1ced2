#pragma once
// Stand-ins for what the presenter needs of its neighbours that are not built yet: the texture
// cache's display-buffer path, the rasterizer that owns the caches, and the pipeline cache's
// start-up and warm-up. Each says so once in the GPU log when first reached.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Vulkan {

class Instance;
class Runtime;

// The texture cache's display-buffer lookup. A display buffer is read whole from its guest
// bytes as linear 32-bit texels (pitch from the description) every time it is prepared: no
// detiling, no page tracking.
class PendingDisplayImages {
public:
    PendingDisplayImages(const Instance& instance, Runtime& runtime);
    ~PendingDisplayImages();
    PendingDisplayImages(const PendingDisplayImages&) = delete;
    PendingDisplayImages& operator=(const PendingDisplayImages&) = delete;

    // The image of the display buffer at address, made on first use. Stops on a pixel format
    // the display-buffer description does not know.
    VideoCore::Image& FindImage(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                uint64_t address);
    // Records the upload of the buffer's current guest bytes; unreadable memory uploads zeros
    // with an error line.
    void PrepareImage(VideoCore::Image& image);
    void TouchImage(VideoCore::Image& image);

    size_t ImageCount() const { return images.size(); }

private:
    using Key = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, uint32_t>;
    const Instance& instance;
    Runtime& runtime;
    VideoCore::ImageViewSlots view_slots;
    std::map<Key, std::unique_ptr<VideoCore::Image>> images;
};

// The pipeline cache's start at the end of the presenter's construction.
class PendingPipelineStart {
public:
    virtual ~PendingPipelineStart() = default;
    virtual void StartupDiskCache();
    virtual bool StartBackgroundWarmUp();
    virtual void WarmUp(const std::function<void(uint32_t done, uint32_t total)>& progress);
};
// The steps in force; a test puts a recording one in (null restores the stand-in).
PendingPipelineStart& PipelineStartSteps();
void SetPipelineStartSteps(PendingPipelineStart* steps);

// The rasterizer as the presenter holds it: the owner of the texture cache and the pipeline
// cache. Draws, dispatches and memory packets are not recorded.
class PendingRasterizer {
public:
    PendingRasterizer(const Instance& instance, Runtime& runtime);
    PendingDisplayImages texture_cache;
    PendingPipelineStart& PipelineCache() { return PipelineStartSteps(); }
};

} // namespace Vulkan
