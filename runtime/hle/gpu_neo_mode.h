#pragma once

// True when the game runs in its Neo (PS4 Pro) mode. Any thread, any time; never fails.
bool duskrend_gpu_neo_mode();
