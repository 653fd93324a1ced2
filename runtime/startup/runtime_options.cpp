/*
 * Turns the command line into a run mode and a filled option set, or into a refusal with its text.
 * Mode selection looks only at the argument count and the first argument; the parser then walks
 * the rest from left to right and stops at the first one it can't accept. The launcher check
 * reuses that parser on a rebuilt argument list, so both ways of starting accept the same options.
 * No state is kept between calls.
 */
#include "runtime/startup/runtime_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace {

// The second character is read only when the first is a dash, so an empty argument is not read
// past its terminator.
bool starts_with_dashes(const char* arg) {
    return arg[0] == '-' && arg[1] == '-';
}

// "guest=host": a guest part, and a host part that does not end in '=' ("a=b=" names no host
// folder the way "a=" does not).
bool mount_shape_ok(const char* value) {
    // The split is at the first '=', so "a=b=c" passes with guest part "a", while "=b" fails
    // because nothing stands before it.
    const char* eq = std::strchr(value, '=');
    const size_t length = std::strlen(value);
    // The null test has to come first: once an '=' is found the text has at least one character,
    // and length - 1 can't wrap around.
    return eq != nullptr && eq != value && value[length - 1] != '=';
}

// Unsigned base 10; text that is not a number reads as 0, values past 32 bits saturate.
uint32_t parse_timeout(const char* text) {
    // strtoull sets errno on overflow but doesn't clear it on success, so a stale ERANGE would
    // make a good number saturate.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // No digits were consumed, which end shows by still pointing at the start.
    if (end == text) {
        return 0;
    }
    // Both tests are needed: 5000000000 fits 64 bits and is caught by the comparison, while a
    // number too long for 64 bits is reported through ERANGE.
    if (errno == ERANGE || value > UINT32_MAX) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

constexpr char kHelpPointer[] = "Run duskrend --help for the options.\n";

OptionParseResult refuse(std::string message) {
    return OptionParseResult{1, std::move(message)};
}

// One line per option, in the order of the usage line; the launcher's own option last.
struct OptionHelp {
    const char* option;
    const char* text;
};
constexpr OptionHelp kOptionHelp[] = {
    {"--cpu-only", "run the game's code without the GPU side (no window, no Vulkan device)"},
    {"--strict-imports", "ignore the boot image's capabilities: no native binding of imports"},
    {"--check-imports", "bind the imports, list the unresolved ones and exit (1 if any)"},
    {"--content-profile file", "the content profile the preparation step wrote"},
    {"--app0 dir", "the game folder, the game's read-only /app0"},
    {"--user dir", "the folder of saves and user data (default: user)"},
    {"--update dir", "an update laid over the game folder file by file"},
    {"--dlc dir", "the folder of downloadable content"},
    {"--isa-rewrite file", "the rewrite table of instructions this processor lacks"},
    {"--mount guest=host", "mounts a host folder at a guest path (repeatable, at most 24)"},
    {"--guest-arg arg", "passes an argument to the game (repeatable, at most 16)"},
    {"--timeout seconds", "the watchdog ends a run that lasts longer than this (default 10; 0 "
                          "turns it off, as the launcher does)"},
    {"--vulkan-only", "alone: create the Vulkan device, report it and exit"},
    {"--cpu-features", "alone: say whether this processor can run the game and exit"},
    {"--gamepad", "alone: print the game controller SDL sees and exit"},
    {"--help, -h", "alone: this text"},
    {"--console", "launcher (no boot image): keep the output on the terminal, unwatched"},
};
// The help text spells the default out as a literal, so changing the constant stops the build here
// until the text is changed too.
static_assert(kDefaultTimeoutSeconds == 10, "the --timeout line names the default");

} // namespace

std::string runtime_usage(const char* program) {
    std::string text = fmt::format(
        "Usage: {} boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
        "[--content-profile file] [--app0 dir] [--user dir] [--update dir] [--dlc dir] "
        "[--isa-rewrite file] [--mount guest=host]... [--guest-arg arg]... "
        "[--timeout seconds] | --vulkan-only | --cpu-features | --gamepad | --help\n"
        "       {} [--console] (the launcher: the game named by paths.ini)\n",
        program != nullptr ? program : "duskrend", program != nullptr ? program : "duskrend");
    for (const OptionHelp& help : kOptionHelp) {
        // The option column is padded to 24 characters; a longer option name would push its text
        // out of line.
        text += fmt::format("  {:<24} {}\n", help.option, help.text);
    }
    return text;
}

RuntimeMode select_runtime_mode(int argc, const char* const* argv) {
    // These modes count only when nothing else is given. "--help --cpu-only" falls through to
    // Launcher, where the option check refuses "--help" as unknown.
    if (argc == 2) {
        if (std::strcmp(argv[1], "--vulkan-only") == 0) {
            return RuntimeMode::VulkanOnly;
        }
        if (std::strcmp(argv[1], "--cpu-features") == 0) {
            return RuntimeMode::CpuFeatures;
        }
        if (std::strcmp(argv[1], "--gamepad") == 0) {
            return RuntimeMode::Gamepad;
        }
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            return RuntimeMode::Help;
        }
    }
    // The count is tested first so that argv[1] is not examined when there is no argument.
    if (argc < 2 || starts_with_dashes(argv[1])) {
        return RuntimeMode::Launcher;
    }
    return RuntimeMode::BootImage;
}

OptionParseResult parse_runtime_options(int argc, const char* const* argv, RuntimeOptions* options) {
    *options = RuntimeOptions{};
    if (argc < 2) {
        return refuse(runtime_usage(argc >= 1 ? argv[0] : nullptr));
    }
    options->boot_path = argv[1];

    struct ValueOption {
        const char* name;
        const char** target;
    };
    // Each row ties a name to the field it fills, so another option with a single text value needs
    // only a row here. A repeated option overwrites the earlier value.
    const ValueOption value_options[] = {
        {"--content-profile", &options->content_profile},
        {"--app0", &options->app0},
        {"--user", &options->user},
        {"--update", &options->update},
        {"--dlc", &options->dlc},
        {"--isa-rewrite", &options->isa_rewrite},
    };

    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--cpu-only") == 0) {
            options->cpu_only = true;
            continue;
        }
        if (std::strcmp(arg, "--strict-imports") == 0) {
            options->strict_imports = true;
            continue;
        }
        if (std::strcmp(arg, "--check-imports") == 0) {
            options->check_imports = true;
            continue;
        }
        // A value option with nothing after it is not recognised at all.
        const bool has_value = i + 1 < argc;
        bool matched = false;
        for (const ValueOption& opt : value_options) {
            if (has_value && std::strcmp(arg, opt.name) == 0) {
                *opt.target = argv[++i];
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        if (has_value && std::strcmp(arg, "--mount") == 0) {
            const char* value = argv[++i];
            // The count is tested before the store: the 24th mount goes to index 23, and a 25th is
            // refused instead of written past the array.
            if (!mount_shape_ok(value) || options->mount_count == kMaxMounts) {
                return refuse(
                    fmt::format("Bad --mount (guest=host, at most {}): {}\n", kMaxMounts, value));
            }
            options->mounts[options->mount_count++] = value;
            continue;
        }
        if (has_value && std::strcmp(arg, "--guest-arg") == 0) {
            if (options->guest_arg_count == kMaxGuestArgs) {
                return refuse(fmt::format("Too many --guest-arg (at most {})\n", kMaxGuestArgs));
            }
            options->guest_args[options->guest_arg_count++] = argv[++i];
            continue;
        }
        if (has_value && std::strcmp(arg, "--timeout") == 0) {
            options->timeout_seconds = parse_timeout(argv[++i]);
            continue;
        }
        // Also reached by a value option that stands last: a closing "--user" is reported as
        // unknown.
        return refuse(fmt::format("Unknown option: {}\n{}", arg, kHelpPointer));
    }
    return OptionParseResult{};
}

OptionParseResult check_launcher_options(int argc, const char* const* argv) {
    // The launcher puts the boot image in front of what it was given, less "--console".
    std::vector<const char*> args{argc >= 1 ? argv[0] : "duskrend", "boot-linked.bin"};
    // Starts at 1 because the program name is already in place. "duskrend --cpu-only" becomes
    // "duskrend boot-linked.bin --cpu-only", which puts the first option at index 2, where the
    // parser starts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--console") != 0) {
            args.push_back(argv[i]);
        }
    }
    RuntimeOptions options;
    // Only the verdict is kept; the parsed options are dropped on return, and the message is a
    // string of its own.
    return parse_runtime_options(static_cast<int>(args.size()), args.data(), &options);
}
