#pragma once
// VideoOut in the start without a window: the driver, its vblank pacing and flip events run as
// in a windowed run; each flipped display buffer is read from guest memory and, when
// DUSKREND_CAPTURE_PNG names a file, written there as a PNG.

// Registers VideoOut with the headless frame sink; call after GnmDriver's registration.
void duskrend_gpu_start_headless_videoout();
