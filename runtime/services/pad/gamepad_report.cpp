// The --gamepad mode: which controller SDL sees, with its type and face-button labels.
#include <SDL.h>

#include <cstdio>

#include "runtime/services/pad/pad.h"

namespace {

// Thirty tries with a wait before each but the first give a controller that shows up late about
// 290 ms. With none connected, the mode takes at least that long to answer.
constexpr int kReportTries = 30;
constexpr Uint32 kReportTryIntervalMs = 10;

// The numeric values index the rows of kFaceLabelNames, so a new label style needs its row at the
// same position there.
enum class FaceLabels { Letters, Nintendo, PlayStation };

struct ControllerKind {
    SDL_GameControllerType type;
    const char* name;  // as SDL3 names the gamepad type
    FaceLabels labels;
};

// SDL2 knows no face-button labels, so they follow from the controller type.
constexpr ControllerKind kControllerKinds[] = {
    {SDL_CONTROLLER_TYPE_XBOX360, "xbox360", FaceLabels::Letters},
    {SDL_CONTROLLER_TYPE_XBOXONE, "xboxone", FaceLabels::Letters},
    {SDL_CONTROLLER_TYPE_PS3, "ps3", FaceLabels::PlayStation},
    {SDL_CONTROLLER_TYPE_PS4, "ps4", FaceLabels::PlayStation},
    {SDL_CONTROLLER_TYPE_PS5, "ps5", FaceLabels::PlayStation},
    {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, "switchpro", FaceLabels::Nintendo},
    {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT, "joyconleft", FaceLabels::Nintendo},
    {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT, "joyconright", FaceLabels::Nintendo},
    {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR, "joyconpair", FaceLabels::Nintendo},
    {SDL_CONTROLLER_TYPE_VIRTUAL, "virtual", FaceLabels::Letters},
    {SDL_CONTROLLER_TYPE_AMAZON_LUNA, "standard", FaceLabels::Letters},
    {SDL_CONTROLLER_TYPE_GOOGLE_STADIA, "standard", FaceLabels::Letters},
    {SDL_CONTROLLER_TYPE_NVIDIA_SHIELD, "standard", FaceLabels::Letters},
};

// South, east, west, north.
constexpr const char* kFaceLabelNames[][4] = {
    {"a", "b", "x", "y"},
    {"b", "a", "y", "x"},
    {"cross", "circle", "square", "triangle"},
};

// The caller owns the returned controller and must close it. A recognised device that fails to
// open is passed over in favour of the next; null means that none opened.
SDL_GameController* open_first_controller() {
    const int joysticks = SDL_NumJoysticks();
    for (int i = 0; i < joysticks; ++i) {
        if (SDL_IsGameController(i) != SDL_FALSE) {
            if (SDL_GameController* controller = SDL_GameControllerOpen(i)) {
                return controller;
            }
        }
    }
    return nullptr;
}

} // namespace

bool print_gamepad_report() {
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        std::printf("Gamepad: none\n");
        return false;
    }
    SDL_GameController* controller = nullptr;
    for (int attempt = 0; attempt < kReportTries && controller == nullptr; ++attempt) {
        if (attempt > 0) {
            SDL_Delay(kReportTryIntervalMs);
        }
        // No event loop runs in this mode, and SDL takes in newly found devices while it pumps
        // events, so each try pumps before it looks.
        SDL_PumpEvents();
        controller = open_first_controller();
    }
    if (controller == nullptr) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        std::printf("Gamepad: none\n");
        return false;
    }
    const SDL_GameControllerType type = SDL_GameControllerGetType(controller);
    // These defaults stand for a type missing from the table, which prints type=unknown with a, b,
    // x, y.
    const char* type_name = "unknown";
    FaceLabels labels = FaceLabels::Letters;
    for (const ControllerKind& kind : kControllerKinds) {
        if (kind.type == type) {
            type_name = kind.name;
            labels = kind.labels;
        }
    }
    // A PS4 controller has PlayStation labels, value 2, so row 2 prints south=cross east=circle
    // west=square north=triangle.
    const char* const* faces = kFaceLabelNames[static_cast<int>(labels)];
    // SDL owns this string, so it is printed before the controller is closed.
    const char* name = SDL_GameControllerName(controller);
    std::printf("Gamepad: type=%s south=%s east=%s west=%s north=%s name=%s\n", type_name,
                faces[0], faces[1], faces[2], faces[3], name != nullptr ? name : "unknown");
    SDL_GameControllerClose(controller);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return true;
}
