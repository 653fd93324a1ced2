#pragma once
// When draw preparation fills records. A record spares the command processor a full pipeline
// lookup; when its own lookup memo already answers nearly every draw, the workers' time buys
// nothing. The policy starts on, pauses after a window of draws in which fewer than 1% needed a
// full lookup and comes back as soon as a window has many. The two thresholds are apart so that
// a rate between them keeps whichever state holds, and a resume holds for a few windows.
#include <algorithm>
#include <array>
#include <cstdint>

namespace Vulkan {

class DrawPrepPolicy {
public:
    struct Thresholds {
        // A window ends at the first submission end that reaches this many draws.
        uint64_t window_draws = 256;
        // Pause: fewer full lookups than this many per thousand draws of a window. A frame of
        // 2,000 draws over 16 programs with blend and depth toggles misses its memo about 9
        // times, its first frame after a warm start 17.
        uint64_t pause_per_mille = 10;
        // Resume: more full lookups than `resume_lookups` and at least `resume_per_mille` per
        // thousand draws of the window so far (one memo's worth of misses after a pause is not).
        uint64_t resume_lookups = 32;
        uint64_t resume_per_mille = 30;
        // Windows filled after a resume before a pause may be taken.
        uint32_t min_on_windows = 2;
    };

    DrawPrepPolicy() = default;
    explicit DrawPrepPolicy(Thresholds thresholds_) : thresholds(thresholds_) {}

    // One submission's end: its draws and how many of them needed a full lookup. Returns
    // whether records are to be filled for the submissions that follow.
    bool EndSubmission(uint64_t draws, uint64_t full_lookups) {
        window_draws += draws;
        window_full += full_lookups;
        if (!on) {
            if (window_full > thresholds.resume_lookups &&
                window_full * 1000 >= thresholds.resume_per_mille * window_draws) {
                on = true;
                on_windows = 0;
                StartWindow();
            } else if (window_draws >= thresholds.window_draws) {
                StartWindow();
            }
            return on;
        }
        if (window_draws < thresholds.window_draws) {
            return on;
        }
        on_windows = std::min(on_windows + 1, thresholds.min_on_windows);
        if (on_windows >= thresholds.min_on_windows &&
            window_full * 1000 < thresholds.pause_per_mille * window_draws) {
            on = false;
        }
        StartWindow();
        return on;
    }

    bool On() const { return on; }

private:
    void StartWindow() {
        window_draws = 0;
        window_full = 0;
    }

    Thresholds thresholds;
    bool on = true;
    // The first windows count as after a resume: the memo starts empty.
    uint32_t on_windows = 0;
    uint64_t window_draws = 0;
    uint64_t window_full = 0;
};

// The pipelines the last few lookups found (by any identity), as a stand-in for the command
// processor's lookup memo while records answer its lookups: a pipeline not among them would
// have needed a full lookup. As many as the memo keeps; the oldest goes.
class RecentPipelines {
public:
    static constexpr size_t kKept = 16;

    // Whether `pipeline` was among the kept ones; it is kept from now on.
    bool Note(uint64_t pipeline) {
        if (std::find(kept.begin(), kept.begin() + count, pipeline) != kept.begin() + count) {
            return true;
        }
        kept[next] = pipeline;
        next = (next + 1) % kKept;
        count = std::min(count + 1, kKept);
        return false;
    }

private:
    std::array<uint64_t, kKept> kept{};
    size_t next = 0;
    size_t count = 0;
};

} // namespace Vulkan
