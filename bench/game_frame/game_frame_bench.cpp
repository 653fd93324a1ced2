// A frame of a game's shape (game_frame_scene.h), timed three ways in one run on one device:
// - BM_GameFrameRuntime: the guest through the runtime (a child duskrend process, with the
//   environment as it is: the script sets DUSKREND_DRAW_PIPE and the like); CPU time per frame
//   of each of the runtime's threads by name, frames per second and wall time per frame over the
//   measured frames, the last frame's pixels checked by the guest against the CPU reference;
// - BM_GameFramePeer/push: a plain Vulkan program, one vkCmdPushDescriptorSetKHR a draw;
// - BM_GameFramePeer/ring: the same program with the ring bound once and a push-constant index.
// The peers report the CPU time of recording a frame's command buffer and of resetting it, and
// wall time per frame, and check their last frame against the same reference.
// - BM_GameFramePeerReset: the push form with each way of resetting the spent buffer
//   (game_frame_peer.h), its reset's CPU time per frame beside the recording's. The iteration time is the wall time
// per frame. A run whose pixels do not match ends as an error; nothing fails on time.
//
// GAME_FRAME_USER names the runtime's user folder (its disk cache warm from an earlier run);
// without it a fresh folder is warmed by one unmeasured run first. GAME_FRAME_RUNTIME names
// another duskrend program to run the guest. GAME_FRAME_OUTPUT=1 passes the runtime's output on
// to standard error.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "game_frame_peer.h"
#include "game_frame_scene.h"
#include "game_frame_threads.h"

namespace GameFrameBench {
namespace {

constexpr uint32_t kWarmFrames = 5;
constexpr uint32_t kPeerFrames = 40;

void DefaultEnvironment() {
    // Only where the caller did not choose.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 0);
    setenv("DUSKREND_GPU_HEADLESS", "1", 0);
    setenv("DUSKREND_READBACK_LINEAR", "1", 0);
    setenv("DUSKREND_VBLANK_HZ", "1000", 0);
}

std::string UserFolder(bool& warmed) {
    if (const char* user = std::getenv("GAME_FRAME_USER"); user && *user) {
        warmed = true;
        return user;
    }
    static const std::string fresh = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "game_frame_user_XXXXXX").string();
        return std::string(mkdtemp(pattern.data()) ? pattern : std::string{});
    }();
    return fresh;
}

// The runtime program: GAME_FRAME_RUNTIME when set (another build's, for a before-and-after
// pair), else the one built beside this benchmark.
std::string RuntimeProgram() {
    const char* chosen = std::getenv("GAME_FRAME_RUNTIME");
    return chosen && *chosen ? chosen : GAME_FRAME_RUNTIME;
}

std::string Tail(const std::string& text) {
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

void BM_GameFrameRuntime(benchmark::State& state) {
    DefaultEnvironment();
    static bool warmed = false;
    const std::string user = UserFolder(warmed);
    if (!warmed) {
        RunRuntime(RuntimeProgram(), GAME_FRAME_GUEST_IMAGE, user);
        warmed = true;
    }
    for (auto _ : state) {
        const RuntimeRun run = RunRuntime(RuntimeProgram(), GAME_FRAME_GUEST_IMAGE, user);
        if (const char* show = std::getenv("GAME_FRAME_OUTPUT"); show && show[0] == '1') {
            std::fputs(run.output.c_str(), stderr);
        }
        if (run.exit_code != 0 || !run.pixels_match || run.frames == 0) {
            state.SkipWithError(("the guest's run failed (exit " +
                                 std::to_string(run.exit_code) + "): " + Tail(run.output))
                                    .c_str());
            return;
        }
        const double frames = run.frames;
        state.SetIterationTime(run.wall_ns / frames / 1e9);
        state.counters["frames_per_s"] = frames / (run.wall_ns / 1e9);
        state.counters["wall_ms_per_frame"] = run.wall_ns / frames / 1e6;
        double runtime_ns = 0;
        for (const auto& [name, ns] : run.cpu_by_name) {
            state.counters["cpu_ms_per_frame " + name] = static_cast<double>(ns) / frames / 1e6;
            if (name.starts_with("duskrend:") || name.starts_with("Vexel:")) {
                runtime_ns += static_cast<double>(ns);
            }
        }
        state.counters["runtime_cpu_ms_per_frame"] = runtime_ns / frames / 1e6;
        state.counters["draws_per_frame"] = GF_DRAWS;
    }
}
BENCHMARK(BM_GameFrameRuntime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The peer warmed up, or the run marked failed.
bool StartPeer(benchmark::State& state, PeerProgram& peer) {
    if (!peer.Error().empty()) {
        state.SkipWithError(peer.Error().c_str());
        return false;
    }
    peer.Draw(0, kWarmFrames);
    return true;
}

// The timed frames and their CPU per frame, or nothing with the run marked failed.
std::optional<PeerFrames> DrawTimedPeerFrames(benchmark::State& state, PeerProgram& peer) {
    PeerFrames drawn = peer.Draw(kWarmFrames, kPeerFrames);
    if (!peer.Error().empty() || drawn.frames != kPeerFrames) {
        state.SkipWithError(peer.Error().c_str());
        return std::nullopt;
    }
    const double frames = drawn.frames;
    state.SetIterationTime(drawn.wall_ns / frames / 1e9);
    state.counters["recording_ms_per_frame"] = drawn.recording_ns / frames / 1e6;
    state.counters["reset_ms_per_frame"] = drawn.reset_ns / frames / 1e6;
    return drawn;
}

void BM_GameFramePeer(benchmark::State& state) {
    DefaultEnvironment();
    const PeerForm form =
        state.range(0) == 0 ? PeerForm::PushDescriptors : PeerForm::RingAndPushConstant;
    state.SetLabel(form == PeerForm::PushDescriptors ? "push" : "ring");
    PeerProgram peer(form);
    if (!StartPeer(state, peer)) {
        return;
    }
    for (auto _ : state) {
        const std::optional<PeerFrames> timed = DrawTimedPeerFrames(state, peer);
        if (!timed) {
            return;
        }
        const PeerFrames& drawn = *timed;
        std::vector<uint32_t> reference(GF_SIDE * GF_SIDE);
        std::vector<float> depth(GF_SIDE * GF_SIDE);
        gf_reference(kWarmFrames + kPeerFrames - 1, reference.data(), depth.data());
        const uint32_t wrong = gf_mismatches(drawn.pixels.data(), reference.data());
        if (wrong != 0) {
            state.SkipWithError(
                (std::to_string(wrong) + " pixels of the peer's frame off the reference").c_str());
            return;
        }
        const double frames = drawn.frames;
        state.counters["frames_per_s"] = frames / (drawn.wall_ns / 1e9);
        state.counters["wall_ms_per_frame"] = drawn.wall_ns / frames / 1e6;
        state.counters["draws_per_frame"] = GF_DRAWS;
    }
}
BENCHMARK(BM_GameFramePeer)
    ->ArgName("form")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GameFramePeerReset(benchmark::State& state) {
    DefaultEnvironment();
    static constexpr std::pair<PeerReset, const char*> kResets[] = {
        {PeerReset::Pool, "pool"},
        {PeerReset::PoolOnOtherThread, "pool on another thread"},
        {PeerReset::ByBegin, "by begin, transient pool"},
        {PeerReset::PoolReleasingResources, "pool, release resources"},
    };
    const auto& [reset, label] = kResets[state.range(0)];
    state.SetLabel(label);
    PeerProgram peer(PeerForm::PushDescriptors, reset);
    if (!StartPeer(state, peer)) {
        return;
    }
    for (auto _ : state) {
        if (!DrawTimedPeerFrames(state, peer)) {
            return;
        }
    }
}
BENCHMARK(BM_GameFramePeerReset)
    ->ArgName("reset")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace GameFrameBench
