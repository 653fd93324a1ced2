#pragma once
// Every other thread's registers and stack, one line each on standard error, for the watchdog
// and the hang watch.
#include <cstddef>
#include <cstdint>

#include "platform/exceptions.h"

inline constexpr int kMaxDumpFrames = 24;
inline constexpr size_t kDumpLineSize = 6688;  // 6687 characters and the terminator

// Frame addresses of a stack, innermost first (the context's rip first), at most
// kMaxDumpFrames; the walk reads memory only inside the readable region holding the stack
// pointer. Returns the frame count.
int walk_thread_stack(const Platform::ThreadContext& context, uint64_t* frames);

// "Hang:   '<name>' (tid <id>, <ms> ms CPU): <innermost> < <caller> ..." or " (no registers)".
void format_thread_dump_line(const char* name, uint64_t system_id, double cpu_ms,
                             const uint64_t* frames, int frame_count, char* out, size_t size);

void dump_thread_stacks();
