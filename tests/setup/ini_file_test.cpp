/*
 * Checks how the setup reads and edits ini text at three levels: the key of one line, the value
 * that a whole file gives for a key, and the rewrite of a file with a new value. The file tests
 * run tables of exact texts, line ends included, through one file name in a temporary folder, so a
 * row's text replaces the one before it. An absent key and a key with an empty value are kept
 * apart.
 */
#include <gtest/gtest.h>

#include "setup/core/ini_file.h"
#include "setup/core/setup_error.h"
#include "tests/setup/setup_test_support.h"

namespace {

// An empty key stands for a line that sets nothing. `a=b=c` gives `a`, so the first equals sign is
// the one that divides.
TEST(SetupIni, LineKeysAreTrimmedLowerCasedAndCommentsHaveNone) {
    const std::pair<std::string, std::string> cases[] = {
        {"Skip_Intro = 0", "skip_intro"},
        {"  \"KEY\"=v", "key"},
        {"a=b=c", "a"},
        {"; skip_intro=1", ""},
        {"#skip_intro=1", ""},
        {"  ;x=1", ""},
        {"[paths]", ""},
        {"=value", ""},
        {"no equals sign", ""},
    };
    for (const auto& [line, key] : cases) {
        EXPECT_EQ(setup::ini_line_key(line), key) << line;
    }
}

struct ValueCase {
    const char* name;
    std::string file;
    // std::nullopt means that no line has the key; an empty string means that a line has it with
    // nothing after the equals sign.
    std::optional<std::string> value;
};

TEST(SetupIni, ValueIsTheLastMatchingLineTrimmed) {
    const ValueCase cases[] = {
        {"last one wins, any case", "Skip_Intro = 0\nskip_intro=1\n", "1"},
        {"comments are never read", "skip_intro=0\n;skip_intro=1\n#skip_intro=1\n", "0"},
        {"quotes around the value go, inner ones stay", "skip_intro = \"a \"b\" c\"\r\n", "a \"b\" c"},
        {"sections are not recognised", "[video]\nskip_intro=yes\n[other]\n", "yes"},
        {"last line without line feed", "x=1\r\nskip_intro=on", "on"},
        {"absent key", "skip=1\nintro=1\n", std::nullopt},
        {"present but empty", "skip_intro=\r\n", ""},
    };
    TempFolder folder;
    for (const ValueCase& c : cases) {
        const std::string path = Str(folder.Write("settings.ini", c.file));
        EXPECT_EQ(setup::ini_value(path, "skip_intro"), c.value) << c.name;
    }
    EXPECT_EQ(setup::ini_value(Str(folder.path() / "missing.ini"), "skip_intro"), std::nullopt);
    EXPECT_EQ(setup::ini_value(Str(folder.path()), "skip_intro"), std::nullopt) << "a folder is no file";
}

struct SetCase {
    const char* name;
    std::string before;
    std::string after;
};

// The first matching line takes the new value and keeps its own line end, and later matches are
// removed whole. An appended line ends in CR LF whatever the file uses, and a text without a final
// line feed first gets one: `b=2` becomes `b=2\r\nskip_intro=1\r\n`.
TEST(SetupIni, SetValueRewritesTheFileByteExactly) {
    const SetCase cases[] = {
        {"CRLF kept on the replaced line",
         "; settings\r\nvolume=3\r\nSkip_Intro = 0\r\nfullscreen=1\r\n",
         "; settings\r\nvolume=3\r\nskip_intro=1\r\nfullscreen=1\r\n"},
        {"LF kept on the replaced line", "skip_intro=0\nx=1\n", "skip_intro=1\nx=1\n"},
        {"second and third occurrence dropped with their line ends",
         "a=1\r\nskip_intro=0\r\nb=2\r\nSKIP_INTRO=0\r\nc=3\nskip_intro=0",
         "a=1\r\nskip_intro=1\r\nb=2\r\nc=3\n"},
        {"comments are never rewritten",
         ";skip_intro=0\r\n#skip_intro=0\r\nskip_intro=0\r\n",
         ";skip_intro=0\r\n#skip_intro=0\r\nskip_intro=1\r\n"},
        {"missing key after a text without final line feed", "a=1\r\nb=2", "a=1\r\nb=2\r\nskip_intro=1\r\n"},
        {"missing key after a final line feed", "a=1\n", "a=1\nskip_intro=1\r\n"},
        {"empty file", "", "skip_intro=1\r\n"},
        {"replaced last line without line feed keeps having none", "a=1\r\nskip_intro=0", "a=1\r\nskip_intro=1"},
        {"replaced line keeps a lone carriage return", "skip_intro=0\r", "skip_intro=1\r"},
    };
    TempFolder folder;
    for (const SetCase& c : cases) {
        const std::string path = Str(folder.Write("settings.ini", c.before));
        setup::ini_set_value(path, "skip_intro", "1");
        EXPECT_EQ(TempFolder::Read(path), c.after) << c.name;
    }
}

TEST(SetupIni, SetValueNeedsAnExistingFile) {
    TempFolder folder;
    const std::string path = Str(folder.path() / "settings.ini");
    try {
        setup::ini_set_value(path, "skip_intro", "1");
        FAIL() << "no error";
    } catch (const setup::Error& e) {
        EXPECT_EQ(e.message, "cannot read " + path);
    }
    // The refused call must not leave a new file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
