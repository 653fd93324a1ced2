#pragma once
// Thread naming, priority and a precise sleep for the host threads of the GPU side.
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

// Names the calling thread; every named host thread calls this first. The host
// may keep only a prefix, but CurrentThreadName returns the whole name.
void NameCurrentThread(std::string_view name);
void NameThread(std::thread::native_handle_type thread, std::string_view name);
// The full name of the calling thread, or "<unknown name>".
std::string CurrentThreadName();

// 0 below normal, 1 normal, 2 above normal, 3 highest, 4 time critical; any
// other index is normal. False when the host refused the change.
bool ApplyThreadPriorityLevel(uint32_t level);

// Sleeps for `nanoseconds` on the steady clock; true when the whole time passed.
// An alertable sleep ends early when a signal reaches the thread. `remaining`
// receives the part of the time that did not pass (0 when all of it did).
bool PreciseSleep(int64_t nanoseconds, int64_t* remaining = nullptr, bool alertable = false);
