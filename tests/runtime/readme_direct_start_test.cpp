// The README's direct-start command, taken from the README itself, on a guest that outlives the
// watchdog's default: it must end with the guest's own exit code.

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"
#include "tools/bootimage/boot_image_builder.h"

using namespace BootImageTools;

namespace {

// The indented command line of "## Running a game", split at blanks.
std::vector<std::string> ReadmeDirectStartWords() {
    std::ifstream readme(DUSKREND_SOURCE_DIR "/README.md");
    std::string line;
    bool in_section = false;
    while (std::getline(readme, line)) {
        if (line.rfind("## ", 0) == 0) {
            in_section = line == "## Running a game";
            continue;
        }
        if (in_section && line.rfind("    build/runtime/duskrend ", 0) == 0) {
            std::istringstream words(line);
            std::vector<std::string> out;
            for (std::string word; words >> word;) out.push_back(word);
            return out;
        }
    }
    return {};
}

// nanosleep({12, 0}) again after each interruption, then exit_group(5).
std::vector<uint8_t> SleepTwelveSecondsThenExit5() {
    return {
        0x6A, 0x00,                    // push 0          (tv_nsec)
        0x6A, 0x0C,                    // push 12         (tv_sec)
        0x48, 0x89, 0xE7,              // again: mov rdi, rsp
        0x48, 0x89, 0xE6,              // mov rsi, rsp    (the rest lands in the same record)
        0xB8, 0x23, 0x00, 0x00, 0x00,  // mov eax, 35     (nanosleep)
        0x0F, 0x05,                    // syscall
        0x48, 0x83, 0xF8, 0xFC,        // cmp rax, -EINTR
        0x74, 0xED,                    // je again
        0xBF, 0x05, 0x00, 0x00, 0x00,  // mov edi, 5
        0xB8, 0xE7, 0x00, 0x00, 0x00,  // mov eax, 231    (exit_group)
        0x0F, 0x05,                    // syscall
        0xF4,                          // hlt
    };
}

TEST(ReadmeDirectStart, OutlivesTheWatchdogDefaultAndEndsWithTheGuestsCode) {
    std::vector<std::string> words = ReadmeDirectStartWords();
    ASSERT_GE(words.size(), 2u) << "no direct-start line under \"## Running a game\" in README.md";
    ASSERT_EQ(words[0], "build/runtime/duskrend");

    BootImageLayout layout = MakeExitImage(7, 0);
    const std::vector<uint8_t> code = SleepTwelveSecondsThenExit5();
    std::memcpy(layout.image.data(), code.data(), code.size());
    TempFile image(WriteBootImage(layout));
    TempFolder game;
    TempFolder saves;

    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        args.push_back(w == "boot-linked.bin"        ? image.path()
                       : w == "/path/to/game"        ? game.path().string()
                       : w == "/path/to/saves"       ? saves.path().string()
                                                     : w);
    }
    // This build has no window or Vulkan presenter yet, and the guest draws nothing.
    args.push_back("--cpu-only");

    const RunResult r = RunDuskrend(args, {}, 40);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
}

} // namespace
