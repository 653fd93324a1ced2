#pragma once
// The system services' seam to the parts of the GPU start bridge that are not built yet (the
// bridge with its window thread comes with the VideoOut library). Each function has its final
// name and signature and says loudly when it is reached; the bridge defines them in its own
// unit and this file goes.
#include <cstddef>
#include <cstdint>

// Closes the overlay's choice list as cancelled, so that a save list the game has given up on
// stops taking the player's input.
void duskrend_gpu_choice_cancel();

// Shows the trophy notice on the overlay ("Trophy: " and the title), as Overlay::ShowTrophyNotice
// does behind the bridge.
void duskrend_gpu_trophy_notice(uint32_t trophy_id, const char* title, const char* description,
                                const uint8_t* icon, size_t icon_size);

// Hands the bridge the hook its window thread runs before it ends the process because the
// window was closed.
void duskrend_gpu_set_window_close_hook(void (*hook)());
