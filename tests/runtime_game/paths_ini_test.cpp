// paths.ini as the setup program and players write it.

#include <string>

#include <gtest/gtest.h>

#include "runtime/launcher/paths_ini.h"

namespace {

struct Case {
    const char* name;
    std::string text;
    // The values stand in the order game, save, cache, dlc, update; an empty one means the key
    // must stay unset.
    PathsIni expected;
};

// Relative values are expected below /opt/dr, the program folder that the test passes in.
const Case kCases[] = {
    {"setup program's file with BOM, CRLF, header and comments",
     "\xEF\xBB\xBF[paths]\r\n; written by duskrend-setup\r\ngame=/games/night\r\nsave=/home/p/save\r\n",
     {"/games/night", "/home/p/save", "", "", ""}},
    {"key in capitals, blanks around the =", "  GAME \t=  /g  \t\r\n", {"/g", "", "", "", ""}},
    {"empty value is ignored", "game=/g\ngame=   \n", {"/g", "", "", "", ""}},
    {"quoted value loses its quotes", "save=\"/home/p/my saves\"\n",
     {"", "/home/p/my saves", "", "", ""}},
    {"whole line in quotes", "\"cache=/c\"\n", {"", "", "/c", "", ""}},
    {"relative value is below the program folder", "game=game\ndlc=extra/dlc\n",
     {"/opt/dr/game", "", "", "/opt/dr/extra/dlc", ""}},
    {"drive letter and backslash count as absolute", "game=C:\\g\nsave=\\\\server\\s\n",
     {"C:\\g", "\\\\server\\s", "", "", ""}},
    {"comment and header lines with = are ignored", "#game=/no\n[game=/no]\n;save=/no\n",
     {"", "", "", "", ""}},
    {"line without = is ignored", "game /no\n", {"", "", "", "", ""}},
    {"unknown keys are ignored", "games=/no\nsave_dir=/no\n", {"", "", "", "", ""}},
    {"later line replaces the earlier", "update=/u1\nUpdate=/u2\n", {"", "", "", "", "/u2"}},
    {"BOM on a later line is skipped too", "game=/g\n\xEF\xBB\xBFsave=/s\n",
     {"/g", "/s", "", "", ""}},
    {"last line without line end", "cache=/c", {"", "", "/c", "", ""}},
    {"all five keys", "game=/a\nsave=/b\ncache=/c\ndlc=/d\nupdate=/e\n", {"/a", "/b", "/c", "/d", "/e"}},
};

TEST(PathsIni, Grammar) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so a path set by one cannot hide a key that the next
        // failed to read.
        PathsIni paths;
        parse_paths_ini(c.text, "/opt/dr", &paths);
        EXPECT_EQ(paths.game, c.expected.game);
        EXPECT_EQ(paths.save, c.expected.save);
        EXPECT_EQ(paths.cache, c.expected.cache);
        EXPECT_EQ(paths.dlc, c.expected.dlc);
        EXPECT_EQ(paths.update, c.expected.update);
    }
}

TEST(PathsIni, LongValuesAreCutAndLongLinesSplit) {
    PathsIni paths;
    // The value has 1091 characters, slash included. Being absolute, it gets no folder in front
    // that would change its length before the cut.
    parse_paths_ini("game=/" + std::string(1090, 'a') + "\n", "/opt", &paths);
    EXPECT_EQ(paths.game.size(), kLauncherTextLimit);
    // A line longer than one read continues as a new line: its tail "save=/s" counts alone.
    PathsIni split;
    // The x and the blanks fill exactly one read of kPathsIniLineLimit characters, so the next
    // read starts at save=. Read as one line, the key would begin with x and be ignored, leaving
    // save empty.
    parse_paths_ini("x" + std::string(kPathsIniLineLimit - 1, ' ') + "save=/s\n", "/opt", &split);
    EXPECT_EQ(split.save, "/s");
}

} // namespace
