// Random hook-call sequences with random buffer bytes through the frame capture: arming,
// registry, passes, draws, dispatches, textures, buffers, notes, the written file and the
// target texts.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"

namespace {

// Reads the input as a script: one byte picks a capture call and the bytes after it give its
// arguments, until the input is used up. No result is compared, so a run fails only when the code
// it calls crashes or is stopped by a check. The capture's state is global, so each input starts
// with a full reset and with the capture folder removed. The folder and the environment variables
// are set up once per process, before the first input.
std::filesystem::path g_root;

// Takes bytes from the front of the input. Once it is empty every read gives 0, so a call whose
// arguments are cut short still runs.
struct Reader {
    const uint8_t* data;
    size_t size;
    uint8_t Byte() {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    // The last byte is widened first: as an int, a byte of 0x80 or more shifted by 24 would reach
    // the sign bit.
    uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | uint32_t{Byte()} << 24; }
    uint64_t Wide() { return Word() | uint64_t{Word()} << 32; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The process id gives fuzzing jobs that run in parallel a folder each.
    g_root = std::filesystem::temp_directory_path() /
             ("duskrend_capture_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(g_root);
    setenv("DUSKREND_CAPTURE_TRIGGER", (g_root / "trigger").c_str(), 1);
    setenv("DUSKREND_CAPTURE_DIR", (g_root / "captures").c_str(), 1);
    // The capture prints messages when it arms and writes; libFuzzer's own reports go to standard
    // error and stay visible.
    std::freopen("/dev/null", "w", stdout);
    std::atexit([] {
        // With an error code the removal does not throw, which would terminate the process during
        // exit.
        std::error_code error;
        std::filesystem::remove_all(g_root, error);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace FrameCapture;
    ResetForTesting(true);
    std::error_code error;
    std::filesystem::remove_all(g_root / "captures", error);
    // Addresses from a small pool so that passes meet registered buffers and each other.
    const auto address = [](uint8_t b) -> uint64_t { return (b % 24) * 0x100000ull; };
    Reader in{data, size};
    std::string text;
    while (in.size > 0) {
        const uint8_t op = in.Byte();
        // The remainder is 0 to 12 and each value has a case, so no byte is wasted.
        switch (op % 13) {
        case 0:
            // The entry is made for odd bytes only, but the poll follows in both cases.
            if (in.Byte() & 1) {
                std::ofstream{g_root / "trigger"}.put('x');
            }
            PollTrigger(address(in.Byte()));
            break;
        case 1:
            RegisterDisplayBuffer(address(in.Byte()));
            break;
        case 2:
            (void)IsDisplayBuffer(address(in.Byte()));
            break;
        case 3: {
            // 0 to 8 slots, which fits the arrays of 8 below.
            const uint32_t count = in.Byte() % 9;
            ImageDesc descs[8];
            const ImageDesc* slots[8] = {};
            uint32_t asked[8], view[8];
            for (uint32_t i = 0; i < count; ++i) {
                descs[i] = {address(in.Byte()), in.Byte() % 200u, in.Byte(), in.Byte()};
                // Null for one byte value in four, so gaps between bound slots occur too.
                slots[i] = (in.Byte() & 3) ? &descs[i] : nullptr;
                asked[i] = in.Byte() % 200u;
                view[i] = in.Word();
            }
            const ImageDesc depth{address(in.Byte()), 126, 8, 8};
            const uint8_t flags = in.Byte();
            // The arguments are read before this test, so they are used up in either state. The
            // draw case below reads its own only when not idle, and otherwise leaves those bytes
            // to be taken as further calls.
            if (CurrentState() != State::Idle) {
                BeginPass(slots, count, (flags & 1) ? &depth : nullptr, "state samples 1",
                          (flags & 2) ? asked : nullptr, (flags & 4) ? view : nullptr);
            }
            break;
        }
        case 4:
            if (CurrentState() != State::Idle) {
                RecordDraw(in.Byte(), in.Byte(), in.Word(), in.Word(), " | blend 0");
            }
            break;
        case 5:
            if (CurrentState() != State::Idle) {
                AppendNote("\n  blend");
            }
            break;
        case 6:
            // Called in every state, idle included, unlike RecordDraw.
            RecordDroppedDraw("pipeline failed", in.Byte(), in.Byte(), in.Word());
            break;
        case 7:
            if (CurrentState() != State::Idle) {
                // Four shader values only, so that neighbouring dispatches often share one and
                // join the same pass.
                RecordDispatch(in.Byte() % 4, in.Word(), in.Word(), in.Word());
            }
            break;
        case 8:
            RecordDroppedDispatch("indirect", in.Byte(), 0, 0, 0);
            break;
        case 9:
            if (CurrentState() != State::Idle) {
                RecordTexture({address(in.Byte()), in.Word(), in.Byte(), in.Byte()},
                              in.Byte() & 1, in.Word(), in.Word());
            }
            break;
        case 10: {
            // Buffer bytes straight from the input, with a claimed size up to what remains.
            const uint64_t claimed = in.Word() % (in.size + 1);
            if (CurrentState() != State::Idle) {
                RecordBuffer(in.Wide(), in.Byte(), in.Wide(), claimed ? in.data : nullptr,
                             std::min<uint64_t>(claimed, in.size));
            }
            break;
        }
        case 11:
            // Braced values are evaluated from left to right, so the address is read first.
            // Formats and sizes can be any 32-bit number.
            text = DescribeTarget({in.Wide(), in.Word(), in.Word(), in.Word(), in.Word(),
                                   in.Word()});
            break;
        case 12:
            OnDraw();
            break;
        }
    }
    return 0;
}
