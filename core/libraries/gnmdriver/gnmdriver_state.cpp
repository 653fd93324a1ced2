/*
 * Defines the storage behind the driver's shared state and tears down its two owned objects in a
 * fixed order: the presenter is only destroyed once the command processor's destructor has
 * returned.
 */
#include "core/libraries/gnmdriver/gnmdriver_state.h"

#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

std::unique_ptr<AmdGpu::Liverpool> command_processor;
std::unique_ptr<PresenterOwner> frame_presenter;
uint32_t game_sdk_version = 0;
std::atomic<bool> retire_pending{false};
std::mutex retire_mutex;
std::condition_variable retire_condition;

void ReleaseGpuObjects() {
    std::unique_ptr<AmdGpu::Liverpool> processor = std::move(command_processor);
    processor.reset();
    std::unique_ptr<PresenterOwner> presenter = std::move(frame_presenter);
    presenter.reset();
}

void SetGameSdkVersionForTesting(uint32_t version) {
    game_sdk_version = version;
}

} // namespace Libraries::GnmDriver
