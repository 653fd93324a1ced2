#pragma once
// Module state shared by the GnmDriver exports, created by RegisterLib.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace AmdGpu {
class Liverpool;
}

namespace Libraries::GnmDriver {

// What this module keeps of the presenter: only its lifetime. The presenter is owned here and
// never called after its creation.
class PresenterOwner {
public:
    virtual ~PresenterOwner() = default;
};

// The one command processor; its constructor starts the command-processor thread.
extern std::unique_ptr<AmdGpu::Liverpool> command_processor;
// The one presenter, created for the command processor.
extern std::unique_ptr<PresenterOwner> frame_presenter;

// The SDK version the game was built with, 0 when it cannot be obtained; chooses the
// default-state packets. Set once at registration, before the game runs.
extern uint32_t game_sdk_version;

// Set when a frame's submissions were closed and the command processor has not finished a pass
// since; the submitters wait while it is set. Read without a lock by the submit-allowed query.
extern std::atomic<bool> retire_pending;
// Waiters wait under it for `retire_pending` to clear; OnGpuIdle clears it under it.
extern std::mutex retire_mutex;
extern std::condition_variable retire_condition;

// At exit (and in tests): destroys the command processor, joining its thread, before the
// presenter, whose rasterizer that thread calls into. Each pointer is emptied before its object
// goes; an empty one is left alone.
void ReleaseGpuObjects();

// Test hooks.
void SetGameSdkVersionForTesting(uint32_t version);
// Stands in for the runtime's SDK-version query that registration asks; null restores it.
void SetSdkVersionQueryForTesting(int32_t (*query)(uint32_t* out));
// Stands in for the presenter's creation; null restores the real one.
using PresenterFactory = std::unique_ptr<PresenterOwner> (*)(AmdGpu::Liverpool& liverpool);
void SetPresenterFactoryForTesting(PresenterFactory factory);

} // namespace Libraries::GnmDriver
