#pragma once
// Seam for the presenter of the video-output track, which is not built yet.
#include <memory>

#include "core/libraries/gnmdriver/gnmdriver_state.h"

namespace Libraries::GnmDriver {

// Creates the presenter with the published window and the command processor. A headless start
// (DUSKREND_GPU_HEADLESS) builds the GPU side without a window through the headless factory.
// A windowed start builds the same GPU side beside the presenter when the factory is installed;
// without one it creates nothing and says once, in the GPU log, that the command processor runs
// without a rasterizer. The presenter's own file replaces this one.
std::unique_ptr<PresenterOwner> CreatePresenter(AmdGpu::Liverpool& liverpool);

// The headless GPU side (device, scheduler, runtime, rasterizer) lives above this library; the
// program that links it installs its factory before the GPU starts.
using HeadlessGpuFactory = std::unique_ptr<PresenterOwner> (*)(AmdGpu::Liverpool& liverpool);
void SetHeadlessGpuFactory(HeadlessGpuFactory factory);

} // namespace Libraries::GnmDriver
