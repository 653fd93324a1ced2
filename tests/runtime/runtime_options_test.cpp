// The command line: mode selection, every option, and every refusal with its exact text.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/startup/rewrite_decision.h"
#include "runtime/startup/runtime_options.h"
#include "tests/support/run_duskrend.h"

namespace {

// The parser's refusal of an option it does not know, with its pointer to the help text.
std::string Unknown(const std::string& option) {
    return "Unknown option: " + option + "\nRun duskrend --help for the options.\n";
}

std::vector<const char*> Argv(std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"duskrend"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The help text as a user sees it, kept as a file so that a change to it shows in review.
std::string HelpGolden() {
    std::ifstream file(DUSKREND_SOURCE_DIR "/tests/runtime/golden/duskrend_help.txt");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

OptionParseResult Parse(const std::vector<const char*>& argv, RuntimeOptions* options) {
    return parse_runtime_options(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(RuntimeMode, SelectedFromTheFirstArgument) {
    struct Case {
        std::vector<const char*> argv;
        RuntimeMode mode;
    };
    const Case cases[] = {
        {Argv({"--vulkan-only"}), RuntimeMode::VulkanOnly},
        {Argv({"--cpu-features"}), RuntimeMode::CpuFeatures},
        {Argv({"--gamepad"}), RuntimeMode::Gamepad},
        {Argv({}), RuntimeMode::Launcher},
        {Argv({"--console"}), RuntimeMode::Launcher},
        // A mode name with anything after it is an option list for the launcher.
        {Argv({"--cpu-features", "x"}), RuntimeMode::Launcher},
        {Argv({"--cpu-only", "boot.bin"}), RuntimeMode::Launcher},
        {Argv({"boot.bin"}), RuntimeMode::BootImage},
        {Argv({"--help"}), RuntimeMode::Help},
        {Argv({"-h"}), RuntimeMode::Help},
        {Argv({"--help", "x"}), RuntimeMode::Launcher},
        {Argv({"-x"}), RuntimeMode::BootImage},
        {Argv({"boot.bin", "--cpu-features"}), RuntimeMode::BootImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        EXPECT_EQ(select_runtime_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.mode);
    }
}

TEST(RuntimeOptions, DefaultsWithOnlyTheBootImage) {
    RuntimeOptions options;
    const auto argv = Argv({"boot-linked.bin"});
    const OptionParseResult result = Parse(argv, &options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_STREQ(options.boot_path, "boot-linked.bin");
    EXPECT_FALSE(options.cpu_only);
    EXPECT_FALSE(options.strict_imports);
    EXPECT_FALSE(options.check_imports);
    EXPECT_EQ(options.content_profile, nullptr);
    EXPECT_EQ(options.app0, nullptr);
    EXPECT_EQ(options.user, nullptr);
    EXPECT_EQ(options.mount_count, 0);
    EXPECT_EQ(options.guest_arg_count, 0);
    EXPECT_EQ(options.timeout_seconds, 10u);
}

TEST(RuntimeOptions, EveryOptionIsKept) {
    RuntimeOptions options;
    const auto argv = Argv({"b.bin", "--cpu-only", "--strict-imports", "--check-imports",
                            "--content-profile", "c.bin", "--app0", "game", "--user", "save",
                            "--update", "upd", "--dlc", "dlc", "--isa-rewrite", "isa.bin",
                            "--mount", "/data=host", "--guest-arg", "-x", "--timeout", "0",
                            "--guest-arg", "--cpu-only", "--mount", "/a=b=c"});
    ASSERT_EQ(Parse(argv, &options).exit_code, 0);
    EXPECT_TRUE(options.cpu_only);
    EXPECT_TRUE(options.strict_imports);
    EXPECT_TRUE(options.check_imports);
    EXPECT_STREQ(options.content_profile, "c.bin");
    EXPECT_STREQ(options.app0, "game");
    EXPECT_STREQ(options.user, "save");
    EXPECT_STREQ(options.update, "upd");
    EXPECT_STREQ(options.dlc, "dlc");
    EXPECT_STREQ(options.isa_rewrite, "isa.bin");
    ASSERT_EQ(options.mount_count, 2);
    EXPECT_STREQ(options.mounts[0], "/data=host");
    EXPECT_STREQ(options.mounts[1], "/a=b=c");
    // Values are taken as they are, even when they look like options.
    ASSERT_EQ(options.guest_arg_count, 2);
    EXPECT_STREQ(options.guest_args[0], "-x");
    EXPECT_STREQ(options.guest_args[1], "--cpu-only");
    EXPECT_EQ(options.timeout_seconds, 0u);
}

TEST(RuntimeOptions, RepeatedValueOptionKeepsTheLast) {
    RuntimeOptions options;
    const auto argv = Argv({"b.bin", "--app0", "one", "--timeout", "5", "--app0", "two",
                            "--timeout", "7", "--cpu-only", "--cpu-only"});
    ASSERT_EQ(Parse(argv, &options).exit_code, 0);
    EXPECT_STREQ(options.app0, "two");
    EXPECT_EQ(options.timeout_seconds, 7u);
    EXPECT_TRUE(options.cpu_only);
}

TEST(RuntimeOptions, TimeoutValues) {
    struct Case {
        const char* text;
        uint32_t seconds;
    };
    const Case cases[] = {
        {"30", 30},         {"0", 0},           {"abc", 0}, {"", 0},
        {"12s", 12},        {"4294967295", 4294967295u},
        {"99999999999", 4294967295u},  // saturates instead of wrapping to a short timeout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RuntimeOptions options;
        const auto argv = Argv({"b.bin", "--timeout", c.text});
        ASSERT_EQ(Parse(argv, &options).exit_code, 0);
        EXPECT_EQ(options.timeout_seconds, c.seconds);
    }
}

TEST(RuntimeOptions, RefusalsAndTheirMessages) {
    const std::string usage = HelpGolden();
    std::vector<const char*> mounts25 = Argv({"b.bin"});
    std::vector<const char*> mounts24 = Argv({"b.bin"});
    for (int i = 0; i < 25; ++i) {
        mounts25.insert(mounts25.end(), {"--mount", "/g=h"});
        if (i < 24) mounts24.insert(mounts24.end(), {"--mount", "/g=h"});
    }
    mounts25.back() = "/last=h";
    std::vector<const char*> args17 = Argv({"b.bin"});
    for (int i = 0; i < 17; ++i) {
        args17.insert(args17.end(), {"--guest-arg", "a"});
    }

    struct Case {
        const char* name;
        std::vector<const char*> argv;
        std::string message;
    };
    const Case cases[] = {
        {"NoArguments", {"duskrend"}, usage},
        {"UnknownOption", Argv({"b.bin", "--fast"}), Unknown("--fast")},
        {"StrayValue", Argv({"b.bin", "extra"}), Unknown("extra")},
        {"TimeoutWithoutValue", Argv({"b.bin", "--timeout"}), Unknown("--timeout")},
        {"App0WithoutValue", Argv({"b.bin", "--cpu-only", "--app0"}), Unknown("--app0")},
        {"MountWithoutValue", Argv({"b.bin", "--mount"}), Unknown("--mount")},
        {"GuestArgWithoutValue", Argv({"b.bin", "--guest-arg"}), Unknown("--guest-arg")},
        {"ContentProfileWithoutValue", Argv({"b.bin", "--content-profile"}),
         Unknown("--content-profile")},
        {"IsaRewriteWithoutValue", Argv({"b.bin", "--isa-rewrite"}), Unknown("--isa-rewrite")},
        {"MountWithoutEquals", Argv({"b.bin", "--mount", "/data"}),
         "Bad --mount (guest=host, at most 24): /data\n"},
        {"MountEmptyGuest", Argv({"b.bin", "--mount", "=host"}), "Bad --mount (guest=host, at most 24): =host\n"},
        {"MountEmptyHost", Argv({"b.bin", "--mount", "/data="}), "Bad --mount (guest=host, at most 24): /data=\n"},
        {"MountHostEndsWithEquals", Argv({"b.bin", "--mount", "/a=b="}),
         "Bad --mount (guest=host, at most 24): /a=b=\n"},
        {"MountOnlyEquals", Argv({"b.bin", "--mount", "=="}), "Bad --mount (guest=host, at most 24): ==\n"},
        {"TwentyFifthMount", mounts25, "Bad --mount (guest=host, at most 24): /last=h\n"},
        {"SeventeenthGuestArg", args17, "Too many --guest-arg (at most 16)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeOptions options;
        const OptionParseResult result = Parse(c.argv, &options);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.message, c.message);
    }

    RuntimeOptions options;
    ASSERT_EQ(Parse(mounts24, &options).exit_code, 0);
    EXPECT_EQ(options.mount_count, 24);
    args17.resize(args17.size() - 2);
    ASSERT_EQ(Parse(args17, &options).exit_code, 0);
    EXPECT_EQ(options.guest_arg_count, 16);
}

TEST(RewriteDecision, FromTheEnvironment) {
    struct Case {
        const char* env;
        uint64_t missing;
        uint64_t mode;
    };
    const Case cases[] = {
        {nullptr, 0, 0},
        {nullptr, 0x6, 0x6},
        {"0", 0x6, 0},
        {"1", 0, kIsaRewriteForced},
        {"1", 0x6, kIsaRewriteForced},
        {"00", 0x6, 0x6},  // only exactly "0" turns it off
        {"", 0x2, 0x2},
        {"yes", 0x2, 0x2},
        {"10", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_EQ(isa_rewrite_mode(c.env, c.missing), c.mode);
    }
}

} // namespace

namespace {

TEST(RuntimeHelp, MatchesTheGoldenText) {
    const std::string golden = HelpGolden();
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(runtime_usage("duskrend"), golden);
    EXPECT_EQ(runtime_usage(nullptr), golden);
    // The program itself, as the README tells a user to ask it.
    const RunResult run = RunDuskrend({"--help"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string expected = golden;
    const std::string program = DuskrendBinaryPath();
    for (size_t at = 0; (at = expected.find("duskrend ", at)) != std::string::npos;
         at += program.size() + 1) {
        expected.replace(at, 8, program);
    }
    EXPECT_EQ(run.out, expected);
}

// Every option of the usage lines has a line of its own that begins with it.
TEST(RuntimeHelp, EveryOptionHasItsLine) {
    std::istringstream lines(runtime_usage("duskrend"));
    std::string synopsis, launcher, line;
    std::getline(lines, synopsis);
    std::getline(lines, launcher);
    std::vector<std::string> described;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.back() == ',') {  // "--help, -h"
            first.pop_back();
        }
        described.push_back(first);
    }
    std::istringstream words(synopsis + " " + launcher);
    int options = 0;
    for (std::string word; words >> word;) {
        const size_t start = word.find("--");
        if (start == std::string::npos) {
            continue;
        }
        std::string option = word.substr(start);
        option = option.substr(0, option.find_first_of("]) "));
        ++options;
        EXPECT_NE(std::find(described.begin(), described.end(), option), described.end())
            << option;
    }
    EXPECT_EQ(options, 17);
}

} // namespace

namespace {

// The command line as a user types it, run as the program, on a machine where the game is not
// set up (the build folder has no paths.ini): an option the program does not know, or a value
// option without its value, is refused by the parser before the launcher looks for the game;
// the launcher's own options alone reach the launcher.
TEST(CommandLineGolden, OptionsAreCheckedBeforeTheLauncher) {
    const std::string not_set_up =
        "ERROR: The game is not set up yet.\n\nRun duskrend-setup (in the game's folder) to set "
        "the game up.\n";
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } rows[] = {
        // Unknown options alone.
        {{"--bogus"}, 1, Unknown("--bogus")},
        {{"--consol"}, 1, Unknown("--consol")},
        {{"--console", "--bogus"}, 1, Unknown("--bogus")},
        {{"-x", "--bogus"}, 1, Unknown("--bogus")},
        // Beside a boot image, before and after it.
        {{"boot.bin", "--bogus"}, 1, Unknown("--bogus")},
        {{"--bogus", "boot.bin"}, 1, Unknown("--bogus")},
        // The boot image comes first: after an option it is no option at all.
        {{"--cpu-only", "boot.bin"}, 1, Unknown("boot.bin")},
        // Options that need a value, given none.
        {{"--timeout"}, 1, Unknown("--timeout")},
        {{"--app0"}, 1, Unknown("--app0")},
        {{"--console", "--mount"}, 1, Unknown("--mount")},
        {{"boot.bin", "--guest-arg"}, 1, Unknown("--guest-arg")},
        // A known option with a bad value keeps its own line.
        {{"--mount", "/data"}, 1, "Bad --mount (guest=host, at most 24): /data\n"},
        // Launcher options alone, and the game's options the launcher passes on.
        {{"--console"}, 1, not_set_up},
        {{"--console", "--console"}, 1, not_set_up},
        {{"--cpu-only"}, 1, not_set_up},
        {{"--timeout", "5", "--console"}, 1, not_set_up},
    };
    for (const auto& row : rows) {
        std::string line;
        for (const std::string& arg : row.args) {
            line += " " + arg;
        }
        SCOPED_TRACE("duskrend" + line);
        const RunResult run = RunDuskrend(row.args);
        EXPECT_EQ(run.exit_code, row.exit_code);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
    }
}

} // namespace
