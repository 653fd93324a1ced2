#pragma once
// Seam for the presenter of the video-output track, which is not built yet.
#include <memory>

#include "core/libraries/gnmdriver/gnmdriver_state.h"

namespace Libraries::GnmDriver {

// Creates the presenter with the published window and the command processor. Not built yet:
// creates nothing and says once, in the GPU log, that the command processor runs without a
// rasterizer. The presenter's own file replaces this one.
std::unique_ptr<PresenterOwner> CreatePresenter(AmdGpu::Liverpool& liverpool);

} // namespace Libraries::GnmDriver
