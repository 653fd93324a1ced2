#pragma once
// The pad library for user 1: one SDL game controller, or the keyboard when there is none,
// polled every millisecond by a host thread; the game's reads copy the published state and
// apply the runtime's input rules (overlay, Back hold and tap, title-screen exit, intro skip,
// pad file, recorder, replayer).
#include <cstddef>
#include <cstdint>

inline constexpr int32_t kPadErrorInvalidArg = static_cast<int32_t>(0x80920001);
inline constexpr int32_t kPadErrorInvalidHandle = static_cast<int32_t>(0x80920003);
inline constexpr int32_t kPadErrorAlreadyOpened = static_cast<int32_t>(0x80920004);
inline constexpr int32_t kPadErrorNotInitialized = static_cast<int32_t>(0x80920005);

inline constexpr uint32_t kPadL3 = 0x2;
inline constexpr uint32_t kPadR3 = 0x4;
inline constexpr uint32_t kPadOptions = 0x8;
inline constexpr uint32_t kPadUp = 0x10;
inline constexpr uint32_t kPadRight = 0x20;
inline constexpr uint32_t kPadDown = 0x40;
inline constexpr uint32_t kPadLeft = 0x80;
inline constexpr uint32_t kPadL2 = 0x100;
inline constexpr uint32_t kPadR2 = 0x200;
inline constexpr uint32_t kPadL1 = 0x400;
inline constexpr uint32_t kPadR1 = 0x800;
inline constexpr uint32_t kPadTriangle = 0x1000;
inline constexpr uint32_t kPadCircle = 0x2000;
inline constexpr uint32_t kPadCross = 0x4000;
inline constexpr uint32_t kPadSquare = 0x8000;
inline constexpr uint32_t kPadTouchClick = 0x100000;
// Runtime-only bits, never delivered as such: the Back tap (the read turns it into a touch-pad
// click) and the stick directions of the keyboard and the pad file.
inline constexpr uint32_t kPadBackTap = 0x80000000u;
inline constexpr uint32_t kPadLeftStickUp = 0x10000;
inline constexpr uint32_t kPadLeftStickDown = 0x20000;
inline constexpr uint32_t kPadLeftStickLeft = 0x40000;
inline constexpr uint32_t kPadLeftStickRight = 0x80000;
inline constexpr uint32_t kPadRightStickUp = 0x200000;
inline constexpr uint32_t kPadRightStickDown = 0x400000;
inline constexpr uint32_t kPadRightStickLeft = 0x800000;
inline constexpr uint32_t kPadRightStickRight = 0x1000000;
inline constexpr uint32_t kPadStickDirections = 0x1EF0000;

struct PadTouch {
    uint16_t x;  // 0 to 1919
    uint16_t y;  // 0 to 942
    uint8_t id;
    uint8_t reserved[3];
};

// The record the game receives; every byte not named is 0.
struct PadState {
    uint32_t buttons;
    uint8_t left_x;
    uint8_t left_y;
    uint8_t right_x;
    uint8_t right_y;
    uint8_t l2;
    uint8_t r2;
    uint8_t reserved0[2];
    float orientation[4];  // x, y, z, w
    float motion[6];       // acceleration and angular velocity
    uint8_t touch_count;
    uint8_t reserved1[7];
    PadTouch touches[2];
    uint8_t connected;
    uint8_t reserved2[3];
    uint64_t timestamp_us;
    uint8_t reserved3[16];
    uint8_t connection_count;
    uint8_t reserved4[15];
};
static_assert(sizeof(PadState) == 120);

// Guest natives.
int32_t scePadInit();
int32_t scePadOpen(int32_t user_id, int32_t type, int32_t index, const void* parameter);
int32_t scePadClose(int32_t handle);
int32_t scePadReadState(int32_t handle, PadState* state);
int32_t scePadRead(int32_t handle, PadState* states, int32_t count);
int32_t scePadGetControllerInformation(int32_t handle, uint8_t* information);
int32_t scePadSetVibration(int32_t handle, const uint8_t* parameters);
int32_t scePadSetLightBar(int32_t handle, const void* parameters);
int32_t scePadResetLightBar(int32_t handle);
int32_t scePadSetTiltCorrectionState(int32_t handle, bool enable);

struct LibraryTableRow;
void* lookup_pad_natives(const char* import_name);
const LibraryTableRow* pad_native_table(size_t* count);

// Creates the host thread (detached) once per process.
void start_pad_host_thread();

// "Runtime: pad reads=..." for the exit statistics.
void print_pad_statistics();

// The --gamepad mode: the first game controller's type, face-button labels and name, or
// "Gamepad: none"; true when one was found.
bool print_gamepad_report();
