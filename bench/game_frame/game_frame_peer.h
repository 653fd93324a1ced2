#pragma once
// The game frame drawn by a plain Vulkan program on the first device the loader offers (the
// script pins lavapipe), in one of two forms: one vkCmdPushDescriptorSetKHR a draw (the draw's
// record and, when textured, its texture), or the ring and the 64 textures bound once and the
// draw's index as a push constant.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace GameFrameBench {

enum class PeerForm { PushDescriptors, RingAndPushConstant };

// How the spent command buffer is reset for the next frame: vkResetCommandPool on the
// recording thread (pool without flags), the same on a thread of its own (the frees then land
// in the recording thread's allocations from another thread), vkBeginCommandBuffer's implicit
// reset (a transient pool whose buffers may be reset one by one), or vkResetCommandPool with
// RELEASE_RESOURCES.
enum class PeerReset { Pool, PoolOnOtherThread, ByBegin, PoolReleasingResources };

struct PeerFrames {
    uint32_t frames = 0;
    double wall_ns = 0;      // the frames' wall time: records, recording, submit and the wait
    double recording_ns = 0; // the recording thread's CPU time between begin and end
    double reset_ns = 0;     // the CPU time of resetting the spent buffer, wherever it runs
    std::vector<uint32_t> pixels; // the last frame, GF_SIDE * GF_SIDE words
};

class PeerProgram {
public:
    explicit PeerProgram(PeerForm form, PeerReset reset = PeerReset::Pool);
    ~PeerProgram();
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    // Empty, or why the device could not be set up.
    const std::string& Error() const;
    // Draws frames first .. first + count - 1, each waited for; the last one read back.
    PeerFrames Draw(uint32_t first, uint32_t count);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace GameFrameBench
