#pragma once
// Host thread names and priorities.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace Platform {

// Idle: helpers whose work nothing waits for; still scheduled on a busy machine.
enum class ThreadPriority { BelowNormal, Normal, AboveNormal, Highest, TimeCritical, Idle };

// Sets the calling thread's name. The host may keep only a prefix of it; the
// full text stays readable through CurrentThreadFullName.
void SetCurrentThreadName(std::string_view name);
// The same for another running thread.
void SetThreadName(std::thread::native_handle_type thread, std::string_view name);
// The full name given to the calling thread, or nothing when it was never named.
std::optional<std::string> CurrentThreadFullName();
// The full name of the live thread of this process with that system id, when it named itself
// (or took over a name given to it); nothing otherwise.
std::optional<std::string> ThreadFullName(uint64_t system_id);
// True when the host accepted the priority for the calling thread.
bool SetCurrentThreadPriority(ThreadPriority priority);

} // namespace Platform
