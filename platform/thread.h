#pragma once
// Host thread names and priorities.
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace Platform {

enum class ThreadPriority { BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

// Sets the calling thread's name. The host may keep only a prefix of it; the
// full text stays readable through CurrentThreadFullName.
void SetCurrentThreadName(std::string_view name);
// The same for another running thread.
void SetThreadName(std::thread::native_handle_type thread, std::string_view name);
// The full name given to the calling thread, or nothing when it was never named.
std::optional<std::string> CurrentThreadFullName();
// True when the host accepted the priority for the calling thread.
bool SetCurrentThreadPriority(ThreadPriority priority);

} // namespace Platform
