#pragma once
// The start without a window or a presenter behind the test switch DUSKREND_GPU_HEADLESS: both
// the windowless start and the program's start run it when the switch is on.
#include <cstdint>
#include <string>

struct duskrend_gpu_start_params;

// True when DUSKREND_GPU_HEADLESS asks for the headless start.
bool duskrend_gpu_headless_requested();
// Loads the settings, records the game's identity and registers GnmDriver with its command
// processor, so that guest programs reach GnmDriver. 0.
int duskrend_gpu_start_headless(const duskrend_gpu_start_params* params);

// What a GPU start built, for its one start line.
enum class duskrend_gpu_start_kind { windowed, headless_drawing, headless_not_drawing };
// The one line a GPU start prints when it is done: what it built, the game's SDK version and the
// HLE symbols registered.
std::string duskrend_gpu_start_line(duskrend_gpu_start_kind kind, uint32_t sdk_version,
                                    uint32_t hle_symbols);
// Prints the headless start's line: drawing when the command processor got a rasterizer.
void duskrend_gpu_print_headless_start(const duskrend_gpu_start_params* params);
