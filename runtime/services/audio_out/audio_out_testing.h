#pragma once
// Hooks for tests only.
#include <cstdint>

struct AudioDeviceApi;

// Closes every port and forgets the initialisation, the backend decision and the counters;
// the next open decides the backend again with `device` (null: SDL's).
void audio_out_reset_for_test(const AudioDeviceApi* device);
// Bytes queued on the port's device stream; 0 for the timer sink or a free slot.
uint32_t audio_out_queued_bytes_for_test(int32_t handle);
