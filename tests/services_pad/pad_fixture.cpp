/*
 * Drives the pad from a single global world and emulated gamepads, so a test decides the time, the
 * keys and the overlay state. The pad reaches that world through a table of hook functions,
 * installed before it is initialised and opened. A test changes the world or a virtual controller,
 * runs a host pass by hand, then reads the resulting state through handle 1. Because the world is
 * shared by the whole process, setup puts its fields back before a test begins.
 */
#include "tests/services_pad/pad_fixture.h"

#include <mutex>
#include <string>

#include "runtime/game/intro_skip.h"
#include "runtime/services/pad/pad_testing.h"
#include "runtime/settings/settings_store.h"

namespace {

FakePadWorld g_world;
// The row list is a plain vector, unlike the atomic counters, so appends take this lock.
std::mutex g_rows_mutex;

uint64_t fake_now() {
    return g_world.now_us.load();
}

bool fake_modal() {
    return g_world.modal.load();
}

bool fake_settings_open() {
    return g_world.settings_open.load();
}

// Leaves the settings marked open, so fake_settings_open answers true until the test or the next
// SetUp clears it.
void fake_open_settings() {
    g_world.settings_opened.fetch_add(1);
    g_world.settings_open = true;
}

void fake_open_settings_at(int32_t row) {
    std::lock_guard lock(g_rows_mutex);
    g_world.settings_rows.push_back(row);
}

// Counts the request. With exit_prompt_is_modal set, the prompt also takes the input until the
// test clears modal, which is how a test closes it.
void fake_ask_exit() {
    g_world.exit_asked.fetch_add(1);
    if (g_world.exit_prompt_is_modal) {
        g_world.modal = true;
    }
}

// Without a keyboard the answer is null and a count of 0. Otherwise the live array is returned, so
// a key changed by the test shows at the pad's next look.
const uint8_t* fake_keyboard(int* count) {
    *count = g_world.keyboard ? SDL_NUM_SCANCODES : 0;
    return g_world.keyboard ? g_world.keys : nullptr;
}

// Filled by position, so the order must follow the members of PadHooks. Swapping two functions of
// the same type, such as fake_modal and fake_settings_open, would still compile.
constexpr PadHooks kFakeHooks = {fake_now,           fake_modal,           fake_settings_open,
                                 fake_open_settings, fake_open_settings_at, fake_ask_exit,
                                 fake_keyboard};

// userdata is the controller that registered itself in the constructor; 0 tells SDL the rumble was
// accepted.
int rumble_callback(void* userdata, Uint16 low, Uint16 high) {
    static_cast<VirtualController*>(userdata)->rumbles.push_back({low, high});
    return 0;
}

} // namespace

FakePadWorld& fake_pad_world() {
    return g_world;
}

const PadHooks& fake_pad_hooks() {
    return kFakeHooks;
}

VirtualController::VirtualController(uint16_t vendor, uint16_t product, const char* name) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    // SDL keeps this address for the rumble callback, so the object must stay where it is while
    // attached.
    desc.userdata = this;
    desc.Rumble = rumble_callback;
    device_index_ = SDL_JoystickAttachVirtualEx(&desc);
    if (device_index_ < 0) {
        ADD_FAILURE() << "no virtual joystick: " << SDL_GetError();
        return;
    }
    joystick_ = SDL_JoystickOpen(device_index_);
    // Device indices shift as joysticks come and go; the instance id doesn't, so Detach finds the
    // device by it.
    instance_ = SDL_JoystickInstanceID(joystick_);
    if (SDL_IsGameController(device_index_) == SDL_FALSE) {
        ADD_FAILURE() << "the virtual joystick is no game controller";
    }
    reader_ = SDL_GameControllerOpen(device_index_);
    // Every axis at rest, triggers included (a trigger rests at the low end of the raw range).
    for (int axis = 0; axis < SDL_CONTROLLER_AXIS_MAX; ++axis) {
        SDL_JoystickSetVirtualAxis(joystick_, axis, 0);
    }
    Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, RawForReading(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0));
    Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, RawForReading(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0));
}

VirtualController::~VirtualController() {
    Detach();
}

// May be called again, as the destructor does after a test has detached: closed handles are set to
// null and skipped, also when attaching failed.
void VirtualController::Detach() {
    if (reader_ != nullptr) {
        SDL_GameControllerClose(reader_);
        reader_ = nullptr;
    }
    if (joystick_ != nullptr) {
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance_) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }
}

void VirtualController::MapTouchPadButton() {
    char* mapping = SDL_GameControllerMapping(reader_);
    ASSERT_NE(mapping, nullptr);
    // Copies SDL's string before it is freed, and appends the missing entry to it.
    std::string with_touchpad =
        std::string(mapping) + ",touchpad:b" + std::to_string(SDL_CONTROLLER_BUTTON_TOUCHPAD);
    SDL_free(mapping);
    ASSERT_GE(SDL_GameControllerAddMapping(with_touchpad.c_str()), 0) << SDL_GetError();
    SDL_GameControllerUpdate();
    char* applied = SDL_GameControllerMapping(reader_);
    EXPECT_NE(std::string(applied).find("touchpad:b"), std::string::npos) << applied;
    SDL_free(applied);
}

void VirtualController::Button(SDL_GameControllerButton button, bool down) {
    SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0);
}

bool VirtualController::Held(SDL_GameControllerButton button) const {
    return reader_ != nullptr && SDL_GameControllerGetButton(reader_, button) != 0;
}

void VirtualController::Axis(SDL_GameControllerAxis axis, int16_t raw) {
    SDL_JoystickSetVirtualAxis(joystick_, axis, raw);
}

// Halves the 65536 raw values until one is left. The first middle is -32768 + 65535 / 2 = -1. The
// axis is really moved while searching and is left at the result. It needs an open reader_, and
// the test fails if no raw value reads exactly `value`.
int16_t VirtualController::RawForReading(SDL_GameControllerAxis axis, int16_t value) {
    // The reading grows with the raw value: the smallest raw value that reads `value` or more.
    int32_t low = -32768;
    int32_t high = 32767;
    while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        SDL_JoystickSetVirtualAxis(joystick_, axis, static_cast<int16_t>(middle));
        // The reading follows the virtual axis only after an update; without it the comparison
        // would use the previous step's value.
        SDL_GameControllerUpdate();
        if (SDL_GameControllerGetAxis(reader_, axis) < value) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    SDL_JoystickSetVirtualAxis(joystick_, axis, static_cast<int16_t>(low));
    SDL_GameControllerUpdate();
    EXPECT_EQ(SDL_GameControllerGetAxis(reader_, axis), value) << "raw " << low;
    return static_cast<int16_t>(low);
}

void PadTest::SetUpTestSuite() {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
}

// The order matters: the old state is reset first, and the host thread is disabled and the hooks
// installed before the pad is opened. That way the passes are those the test runs, with the fake
// clock. The starting time of 1,000,000 us equals At(0).
void PadTest::SetUp() {
    pad_reset_for_test();
    reset_intro_skip_for_test();
    GetSettingsStore().title_back_exits = true;
    set_pad_host_thread_enabled_for_test(false);
    FakePadWorld& w = g_world;
    w.now_us = 1'000'000;
    w.modal = false;
    w.settings_open = false;
    w.settings_opened = 0;
    w.exit_asked = 0;
    w.exit_prompt_is_modal = false;
    w.settings_rows.clear();
    std::fill(std::begin(w.keys), std::end(w.keys), 0);
    w.keyboard = true;
    set_pad_hooks(&kFakeHooks);
    ASSERT_EQ(scePadInit(), 0);
    ASSERT_EQ(scePadOpen(1, 0, 0, nullptr), 1);
}

void PadTest::TearDown() {
    pad_reset_for_test();
    set_pad_hooks(nullptr);
}

void PadTest::Pass() {
    run_pad_host_pass_for_test(world().now_us);
}

// The clock moves first, so pass and read share one time: 20 ms is 1,020,000 us.
PadState PadTest::PassAndRead(uint64_t ms) {
    At(ms);
    Pass();
    return Read();
}

PadState PadTest::Read() {
    PadState state{};
    EXPECT_EQ(scePadReadState(1, &state), 0);
    return state;
}
