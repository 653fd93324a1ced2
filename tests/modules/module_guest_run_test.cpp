// A version-7 image with libc.prx and the deferred libSceFios2.prx, run through duskrend: the
// guest checks the module services itself, then throws through three frames into libc.prx's
// __cxa_throw; with the throw trace on, the trace names each of those frames. Before that it
// calls clocks, sysctl, keys and once through its imports.
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

// The guest's "<label> 0x<hex>" lines.
std::map<std::string, unsigned long long> HexLines(const std::string& out) {
    std::map<std::string, unsigned long long> values;
    const std::regex line("^(image base|return into [a-z_0-9 ]+) 0x([0-9a-f]+)$");
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            values[match[1]] = std::stoull(match[2], nullptr, 16);
        }
    }
    return values;
}

std::string Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return std::to_string(count);
}

TEST(ModuleGuestRun, DeferredModuleStartsOnceAndItsSymbolsResolve) {
    const RunResult run = RunDuskrend({MODULES_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << "failed check " << run.exit_code << "\n" << run.out << run.err;
    EXPECT_EQ(Count(run.out, "Runtime: starting module libSceFios2.prx at image offset 0x"), "1") << run.out;
    EXPECT_EQ(Count(run.out, "Runtime: module libSceFios2.prx start returned 7\n"), "1") << run.out;
    EXPECT_EQ(Count(run.out, "Throw trace"), "0") << "the trace is off unless asked for";
}

TEST(ModuleGuestRun, ThrowTraceNamesEveryFrameOfTheCallChain) {
    const RunResult run =
        RunDuskrend({MODULES_GUEST_IMAGE, "--cpu-only", "--timeout", "20"}, {{"DUSKREND_THROW_TRACE", "1"}});
    EXPECT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Runtime: throw trace on (1 __cxa_throw slots)\n"), std::string::npos) << run.out;
    const auto values = HexLines(run.out);
    ASSERT_EQ(values.size(), 5u) << run.out;
    const unsigned long long base = values.at("image base");
    std::ostringstream expected;
    expected << std::hex << "\n    from eboot.bin+0x" << values.at("return into thrower") - base << " eboot.bin+0x"
             << values.at("return into depth 2") - base << " eboot.bin+0x" << values.at("return into depth 1") - base
             << " eboot.bin+0x" << values.at("return into _start") - base << "\n";
    // The object's address depends on the data layout: the type is checked, then the chain.
    const size_t at = run.out.find("Throw trace: 10GuestFault at 0x");
    ASSERT_NE(at, std::string::npos) << run.out;
    const size_t from = run.out.find("\n    from ", at);
    const size_t end = run.out.find('\n', from + 1);
    EXPECT_EQ(run.out.substr(from, end - from + 1), expected.str()) << run.out;
    // The hook goes on into the game's own __cxa_throw, called from the same place.
    EXPECT_LT(at, run.out.find("return into thrower")) << run.out;
}

// Version 6 has no main-executable record: unwind look-ups do not find it and the throw trace
// has no range of it to search for __cxa_throw slots, so the game's throws go untraced.
TEST(ModuleGuestRun, Version6ImageHasNoMainExecutableForUnwindOrTrace) {
    const RunResult run =
        RunDuskrend({MODULES_GUEST_V6_IMAGE, "--cpu-only", "--timeout", "20"}, {{"DUSKREND_THROW_TRACE", "1"}});
    EXPECT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << "failed check " << run.exit_code << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("main executable has no unwind record\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Runtime: throw trace on (0 __cxa_throw slots)\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Throw trace:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("return into thrower"), std::string::npos) << run.out;
}

} // namespace
