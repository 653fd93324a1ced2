#pragma once
// How long a test waits for work that another thread, process or lavapipe must finish before it
// calls the wait a hang. A busy machine keeps low-priority threads and lavapipe off the processor
// for tens of seconds, so the bound only catches hangs, never slowness; it stays under ctest's
// 300 s limit so that a failure still names the wait that hung.
#include <chrono>
#include <cstdint>

namespace TestSupport {

inline constexpr std::chrono::seconds kHangBound{200};

inline constexpr uint64_t kHangBoundNanoseconds =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kHangBound).count();

} // namespace TestSupport
