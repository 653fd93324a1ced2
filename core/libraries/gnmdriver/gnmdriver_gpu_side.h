#pragma once
// The GPU side that GnmDriver's registration creates for the command processor: the presenter
// with its rasterizer beside a window, or a device, scheduler, runtime and rasterizer without
// one. Both live above this library; the program that links them installs their factories
// before the GPU starts.
#include <memory>

#include "core/libraries/gnmdriver/gnmdriver_state.h"

namespace Libraries::GnmDriver {

// A headless start (DUSKREND_GPU_HEADLESS) goes through the headless factory, any other through
// the windowed one. Without the factory it needs, it creates nothing and says so in the GPU log:
// the command processor then runs without a rasterizer.
std::unique_ptr<PresenterOwner> CreatePresenter(AmdGpu::Liverpool& liverpool);

using GpuSideFactory = std::unique_ptr<PresenterOwner> (*)(AmdGpu::Liverpool& liverpool);
using HeadlessGpuFactory = GpuSideFactory;
void SetHeadlessGpuFactory(GpuSideFactory factory);
void SetWindowedGpuFactory(GpuSideFactory factory);

} // namespace Libraries::GnmDriver
