#pragma once

#include <cstdint>

inline constexpr int kGuestEntryArgSlots = 18;

// What the game's entry receives as its first argument: the count, then the argument pointers
// ("/app0/eboot.bin", the --guest-arg values, the rest null).
struct GuestEntryArgs {
    int64_t argc;
    const char* argv[kGuestEntryArgSlots];
};

// The game's entry and the exit handler it is given, both System V (the host's own convention).
using GuestExitHandler = void (*)();
using GuestEntryPoint = void (*)(GuestEntryArgs* args, GuestExitHandler exit_handler);
// A linked module's initialiser, called with three zero arguments.
using GuestModuleInit = int (*)(uint64_t, uint64_t, uint64_t);
