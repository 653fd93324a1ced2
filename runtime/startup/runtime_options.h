#pragma once

// The command line of duskrend: mode selection and option parsing. Both are pure so that the
// whole table of accepted and refused command lines can be checked in-process.

#include <cstdint>
#include <string>

inline constexpr int kMaxMounts = 24;
inline constexpr int kMaxGuestArgs = 16;
inline constexpr uint32_t kDefaultTimeoutSeconds = 10;

enum class RuntimeMode {
    VulkanOnly,   // --vulkan-only alone
    CpuFeatures,  // --cpu-features alone
    Gamepad,      // --gamepad alone
    Help,         // --help or -h alone: the usage text on standard output
    Launcher,     // no argument, or the first one begins with "--"
    BootImage,    // the first argument names the boot image
};

RuntimeMode select_runtime_mode(int argc, const char* const* argv);

struct RuntimeOptions {
    const char* boot_path = nullptr;
    bool cpu_only = false;
    bool strict_imports = false;
    bool check_imports = false;
    const char* content_profile = nullptr;
    const char* app0 = nullptr;
    const char* user = nullptr;  // nullptr: "user"
    const char* update = nullptr;
    const char* dlc = nullptr;
    const char* isa_rewrite = nullptr;
    const char* mounts[kMaxMounts] = {};  // "guest=host", checked for shape
    int mount_count = 0;
    const char* guest_args[kMaxGuestArgs] = {};
    int guest_arg_count = 0;
    uint32_t timeout_seconds = kDefaultTimeoutSeconds;  // 0: no watchdog
};

struct OptionParseResult {
    int exit_code = 0;    // 0: parsed; 1: refused, `message` says why
    std::string message;  // the full text for standard error, newline included
};

// The usage line, newline included, naming `program` (nullptr: "duskrend").
std::string runtime_usage(const char* program);

// argv[0] is the program, argv[1] the boot image, options follow. The pointers stored in
// `options` point into argv.
OptionParseResult parse_runtime_options(int argc, const char* const* argv, RuntimeOptions* options);

// Launcher mode (no boot image): the options given, parsed as they will be once the launcher has
// put the game's boot image in front of them, so that a misspelt one is refused before the
// launcher looks for the game. "--console" is the launcher's own.
OptionParseResult check_launcher_options(int argc, const char* const* argv);
