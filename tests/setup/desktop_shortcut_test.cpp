/*
 * Checks the Linux desktop shortcut in three parts: how a command is escaped for the Exec line,
 * whether the written .desktop file is accepted by desktop-file-validate, and which folder counts
 * as the Desktop. The written file is compared with desktop_entry_for and desktop_exec_value, so
 * the escaping table also covers what lands on disk. The folder test depends on environment
 * variables, which ScopedEnv changes and puts back, and on a user-dirs.dirs file that is rewritten
 * for each case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "setup/core/desktop_shortcut.h"
#include "setup/core/setup_error.h"
#include "tests/setup/setup_test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(SetupDesktopShortcut, ExecValuesQuoteAndEscapeForTheLauncher) {
    // Two levels of escaping apply in turn: in c\d the quoting makes two backslashes and the
    // string level four. A line feed becomes \n only at the string level, so its backslash stays
    // single. A percent sign is doubled because it starts a field code in Exec, but it needs no
    // quotes.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/opt/duskrend/duskrend"}, "/opt/duskrend/duskrend"},
        {{"/home/me/My Games/duskrend"}, "\"/home/me/My Games/duskrend\""},
        // Inside quotes ", `, $ and \ get a backslash; the string level then doubles
        // every backslash.
        {{"/a\"b/$HOME/`x`/c\\d"}, "\"/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`/c\\\\\\\\d\""},
        {{"/games/100%/run"}, "/games/100%%/run"},
        {{"/x/it's"}, "\"/x/it's\""},
        {{"/x/a;b", ""}, "\"/x/a;b\" \"\""},
        {{"/x/new\nline"}, "\"/x/new\\nline\""},
    };
    for (const auto& [args, value] : cases) {
        EXPECT_EQ(setup::desktop_exec_value(args), value) << args[0];
    }
}

TEST(SetupDesktopShortcut, WrittenEntriesPassDesktopFileValidate) {
    ASSERT_TRUE(fs::is_regular_file(DESKTOP_FILE_VALIDATE))
        << "desktop-file-validate is needed (package desktop-file-utils): " << DESKTOP_FILE_VALIDATE;
    TempFolder folder;
    // The second path puts a space, both kinds of quoting characters, a dollar, a percent sign and
    // a backslash through the real validator at once.
    const std::string targets[] = {
        "/opt/duskrend/duskrend",
        Str(folder.path() / "My Games" / "dusk\"rend $1 100% `x` back\\slash" / "duskrend"),
    };
    for (const std::string& target : targets) {
        // Both rounds use the same file name, so the second also shows that an existing shortcut
        // is replaced.
        const std::string link = Str(folder.path() / setup::kShortcutFileName);
        setup::create_shortcut(target, link);
        const std::string entry = TempFolder::Read(link);
        EXPECT_EQ(entry, setup::desktop_entry_for(target));
        // The line feeds on both sides pin the whole line; a longer value or another key ending in
        // "Exec" would not match.
        EXPECT_NE(entry.find("\nExec=" + setup::desktop_exec_value({target}) + "\n"), std::string::npos);
        // Some desktops start a .desktop file from the Desktop only if it is executable.
        EXPECT_TRUE((fs::status(link).permissions() & fs::perms::owner_exec) != fs::perms::none);
        int status = -1;
        const std::string report = RunTool(std::string{DESKTOP_FILE_VALIDATE} + " '" + link + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << report;
        // The text is searched as well, so a reported error counts even when the tool exits with
        // 0.
        EXPECT_EQ(report.find("error"), std::string::npos) << report;
    }
}

TEST(SetupDesktopShortcut, AFolderThatDoesNotExistFailsWithTheReason) {
    TempFolder folder;
    const std::string link = Str(folder.path() / "no folder" / setup::kShortcutFileName);
    try {
        setup::create_shortcut("/opt/duskrend/duskrend", link);
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL() << "written";
    } catch (const setup::Error& e) {
        EXPECT_EQ(e.message, "Cannot create the shortcut " + link + " (No such file or directory)");
    }
}

// Sets or removes environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    void Set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, because setenv may invalidate the pointer
        // from getenv. The name is kept as a bare pointer and must outlive this object, as string
        // literals do.
        saved_.push_back({name, old ? std::optional<std::string>{old} : std::nullopt});
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    ~ScopedEnv() {
        // Goes backwards so that for a name set twice the value saved first, the true original, is
        // restored last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->second ? setenv(it->first, it->second->c_str(), 1) : unsetenv(it->first);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct DesktopCase {
    const char* name;
    std::optional<std::string> env_desktop;   // "@" stands for the home folder
    std::optional<std::string> config_home;
    std::optional<std::string> user_dirs;     // contents of user-dirs.dirs
    std::optional<std::string> expected;      // nothing: "Cannot find the Desktop folder"
};

TEST(SetupDesktopShortcut, DesktopFolderFollowsTheXdgUserDirsOrder) {
    TempFolder folder;
    const std::string home = Str(folder.path() / "home");
    // "Gone" is left out on purpose: the last case needs a named folder that does not exist.
    for (const char* sub : {"Desktop", "Schreibtisch", "Env Desk", "other/Bureau", "home/x"}) {
        fs::create_directories(folder.path() / "home" / sub);
    }
    // The variable comes first, then user-dirs.dirs, then ~/Desktop. An entry that is unquoted or
    // relative is skipped and the search goes on, but a named folder that is missing is an error,
    // even though ~/Desktop exists. In Bur\eau the backslash only escapes the e, which gives
    // Bureau.
    const DesktopCase cases[] = {
        {"variable first", "@/Env Desk", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "@/Env Desk"},
        {"user-dirs.dirs next", std::nullopt, std::nullopt,
         "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "@/Schreibtisch"},
        {"absolute value with escapes", std::nullopt, std::nullopt,
         "XDG_DESKTOP_DIR=\"@/other/Bur\\eau\"\n", "@/other/Bureau"},
        {"config home moves the file", std::nullopt, "@/other",
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "@/Desktop"},
        {"unquoted or relative values are ignored", std::nullopt, std::nullopt,
         "XDG_DESKTOP_DIR=$HOME/Schreibtisch\nXDG_DESKTOP_DIR=\"Schreibtisch\"\n", "@/Desktop"},
        {"no file: ~/Desktop", std::nullopt, std::nullopt, std::nullopt, "@/Desktop"},
        {"named folder missing", "@/Gone", std::nullopt, std::nullopt, std::nullopt},
    };
    const auto at_home = [&](std::string text) {
        for (size_t at; (at = text.find('@')) != std::string::npos;) {
            text.replace(at, 1, home);
        }
        return text;
    };
    for (const DesktopCase& c : cases) {
        fs::remove(folder.path() / "home/.config/user-dirs.dirs");
        if (c.user_dirs) {
            // The file goes to .config in every case. When the config home is @/other it is
            // therefore not found, and the answer falls back to ~/Desktop.
            folder.Write("home/.config/user-dirs.dirs", at_home(*c.user_dirs));
        }
        ScopedEnv env;
        env.Set("HOME", home);
        // Variables a case does not use are removed, so the settings of whoever runs the tests
        // cannot change the result.
        env.Set("XDG_DESKTOP_DIR", c.env_desktop ? std::optional{at_home(*c.env_desktop)} : std::nullopt);
        env.Set("XDG_CONFIG_HOME", c.config_home ? std::optional{at_home(*c.config_home)} : std::nullopt);
        try {
            const std::string got = setup::desktop_folder();
            // Where an error is expected the right side is empty, so any folder returned fails the
            // comparison.
            EXPECT_EQ(std::optional{got}, c.expected ? std::optional{at_home(*c.expected)} : std::nullopt) << c.name;
        } catch (const setup::Error& e) {
            EXPECT_FALSE(c.expected.has_value()) << c.name << ": " << e.message;
            EXPECT_EQ(e.message, "Cannot find the Desktop folder");
        }
    }
    ScopedEnv no_home;
    no_home.Set("HOME", std::nullopt);
    no_home.Set("XDG_DESKTOP_DIR", std::nullopt);
    EXPECT_THROW(setup::desktop_folder(), setup::Error);
}

} // namespace
