#pragma once
// The start without a window or a presenter behind the test switch DUSKREND_GPU_HEADLESS: both
// the windowless start and the program's start run it when the switch is on.
struct duskrend_gpu_start_params;

// True when DUSKREND_GPU_HEADLESS asks for the headless start.
bool duskrend_gpu_headless_requested();
// Loads the settings, records the game's identity and registers GnmDriver with its command
// processor, so that guest programs reach GnmDriver. 0.
int duskrend_gpu_start_headless(const duskrend_gpu_start_params* params);
