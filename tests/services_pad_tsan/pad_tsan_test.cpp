// The host thread polling a virtual controller while three game threads read and a fourth
// changes the vibration, and the overlay opens and closes, under ThreadSanitizer.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/services/pad/pad.h"
#include "runtime/services/pad/pad_hooks.h"
#include "runtime/services/pad/pad_testing.h"

namespace {

// One test drives the pad's host thread against four caller threads at once. The main thread
// changes a virtual joystick and the modal flag, and waits each round for the host pass counter to
// move, so the host thread sets the pace. It then waits for minimum call counts, joins the
// callers, stops the host thread, and only then closes the joystick and clears the hooks. Flags
// and counters shared between threads are atomics, so the test itself adds no data race of its own
// to the report.
std::atomic<bool> g_tsan_modal{false};
std::atomic<int> g_rumble_callbacks{0};

const uint8_t* no_keyboard(int* count) {
    *count = 0;
    return nullptr;
}

// Entries are matched to the hooks by position. Only the clock and the modal flag give varying
// answers; the rest report nothing open, or do nothing.
const PadHooks kHooks = {
    pad_monotonic_us,
    [] { return g_tsan_modal.load(); },
    [] { return false; },
    [] {},
    [](int32_t) {},
    [] {},
    no_keyboard,
};

// SDL calls this from whichever thread sets the rumble, hence the atomic counter; 0 tells SDL that
// the rumble succeeded.
int count_rumble(void*, Uint16, Uint16) {
    g_rumble_callbacks.fetch_add(1);
    return 0;
}

// Waits until `done` holds, up to 20 seconds.
template <typename Done>
bool wait_for(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(PadThreads, HostThreadAgainstReadersAndVibration) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "tsan pad";
    desc.Rumble = count_rumble;
    const int device = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device, 0) << SDL_GetError();
    SDL_Joystick* joystick = SDL_JoystickOpen(device);

    pad_reset_for_test();
    set_pad_hooks(&kHooks);
    ASSERT_EQ(scePadInit(), 0);
    ASSERT_EQ(scePadOpen(1, 0, 0, nullptr), 1);

    std::atomic<bool> stop{false};
    std::atomic<int> reads[3] = {};
    std::atomic<int> vibrations{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is copied because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            PadState states[2];
            uint8_t info[28];
            while (!stop.load()) {
                // scePadRead returns a count of states; one state is expected even with room for
                // two, so subtracting 1 gives the 0 the other calls return.
                const int32_t result = i == 0   ? scePadReadState(1, states)
                                       : i == 1 ? scePadRead(1, states, 2) - 1
                                                : scePadGetControllerInformation(1, info);
                EXPECT_EQ(result, 0);
                reads[i].fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        uint8_t values[2] = {0, 0};
        while (!stop.load()) {
            values[0] = static_cast<uint8_t>(values[0] + 1);
            // The product wraps at 256: 100 gives 300, stored as 44.
            values[1] = static_cast<uint8_t>(values[0] * 3);
            EXPECT_EQ(scePadSetVibration(1, values), 0);
            vibrations.fetch_add(1);
            std::this_thread::yield();
        }
    });

    const uint64_t passes = pad_host_passes_for_test();
    for (int round = 0; round < 200; ++round) {
        // A flips every round and Back every eight rounds. The stick passes the 16-bit limit at
        // round 110, where 33000 becomes -32536, so it sweeps both sides. The overlay is modal in
        // rounds 41 to 49 of each fifty.
        SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, round & 1);
        SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_BACK, (round >> 3) & 1);
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX,
                                   static_cast<int16_t>(round * 300));
        g_tsan_modal = (round % 50) > 40;
        const uint64_t seen = pad_host_passes_for_test();
        ASSERT_TRUE(wait_for([&] { return pad_host_passes_for_test() > seen; }));
    }
    ASSERT_TRUE(wait_for([&] {
        return reads[0] > 100 && reads[1] > 100 && reads[2] > 100 && vibrations > 100 &&
               g_rumble_callbacks > 10;
    }));
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The host thread polls the controller, so it stops before the joystick is closed.
    stop_pad_host_thread_for_test();
    EXPECT_GT(pad_host_passes_for_test(), passes);
    print_pad_statistics();

    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(device);
    set_pad_hooks(nullptr);
}

} // namespace
