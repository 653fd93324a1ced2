// The folder opener gets the folder as one argument, whatever characters it holds; the desktop's
// opener is replaced by a script that records what it was given.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/open_folder.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// folder_ is a member, so it is removed only after TearDown has passed null to the opener setting,
// and script and record go with it.
class FolderOpener : public ::testing::Test {
protected:
    void SetUp() override {
        // The space in the name is deliberate: the opener's own path must survive unsplit too, not
        // just the folder it is given.
        opener_ = (folder_.path() / "fake opener").string();
        record_ = (folder_.path() / "argv.txt").string();
        // One line per argument, the count first.
        std::ofstream(opener_) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                  "done; } > '" << record_ << "'\n";
        // The script is started as a program through its #! line, so it needs the execute bit. The
        // temporary stream above is closed by the end of its statement, so the text is complete
        // before anything runs it.
        fs::permissions(opener_, fs::perms::owner_all);
        Platform::SetFolderOpenerForTest(opener_.c_str());
    }
    void TearDown() override { Platform::SetFolderOpenerForTest(nullptr); }

    std::string Recorded() const {
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempFolder folder_;
    std::string opener_;
    std::string record_;
};

TEST_F(FolderOpener, TheFolderIsOneArgumentNeverAShellCommand) {
    const std::string folders[] = {
        "/home/player/.local/share/duskrend/log",
        "/home/player/My Saves/log",
        "/tmp/x; touch pwned $(touch pwned2) `touch pwned3` 'q' \"dq\" | cat > y",
    };
    for (const std::string& target : folders) {
        SCOPED_TRACE(target);
        const std::intptr_t process = Platform::OpenFolderInFileManager(target);
        ASSERT_NE(process, -1);
        // The script writes the record while it runs, so the wait has to come before Recorded()
        // reads it.
        EXPECT_EQ(Platform::WaitForChild(process), 0);
        // The second folder must give "1\n/home/player/My Saves/log\n"; split at the space it
        // would give a count of 2.
        EXPECT_EQ(Recorded(), "1\n" + target + "\n");
    }
    // These are the files that the third folder's text would create if a shell ever parsed it:
    // three by touch, and y by the redirection.
    for (const char* made : {"pwned", "pwned2", "pwned3", "y"}) {
        EXPECT_FALSE(fs::exists(fs::current_path() / made)) << made;
    }
}

TEST_F(FolderOpener, AMissingOpenerIsReported) {
    Platform::SetFolderOpenerForTest((folder_.path() / "no such opener").c_str());
    EXPECT_EQ(Platform::OpenFolderInFileManager("/tmp"), -1);
}

} // namespace
