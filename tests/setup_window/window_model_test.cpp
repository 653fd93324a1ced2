// The window's state and install flow without a display: scripted boxes, the real install
// pipeline over the command-line tests' stub tree, and the worker's events through a queue.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/core/desktop_shortcut.h"
#include "setup/window/window_model.h"
#include "tests/setup/setup_tree.h"
#include "tests/setup_window/window_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace setup::window;
using setup_window_test::EventQueue;
using setup_window_test::ScriptedBoxes;

// Fixture that gives a WindowModel replacements for everything it reaches outside itself. A test
// writes its files, calls Open(), scripts the box answers, drives the model as a user would, and
// lets FinishInstall() carry the worker's events back to the model on the test's own thread. What
// the model asked, started, picked and reported is recorded in the members for the checks.
class SetupWindowModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_DESKTOP_DIR");
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned. An absent variable is kept apart from an empty one.
        old_desktop_ = old ? std::optional<std::string>{old} : std::nullopt;
        desktop_ = Str(tree_.root() / "Desktop");
        fs::create_directories(desktop_);
        // Sends the desktop shortcut into the test tree instead of the desktop of whoever runs the
        // tests.
        setenv("XDG_DESKTOP_DIR", desktop_.c_str(), 1);
    }
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was absent is removed again, not set to an empty string.
    void TearDown() override {
        if (old_desktop_) {
            setenv("XDG_DESKTOP_DIR", old_desktop_->c_str(), 1);
        } else {
            unsetenv("XDG_DESKTOP_DIR");
        }
    }

    // The callbacks capture the fixture, so it must outlive the model and any worker that still
    // posts. Tests that start an install therefore drain it with FinishInstall() before they end.
    WindowServices Services() {
        WindowServices services;
        services.show_box = [this](BoxKind kind, const std::string& text) { return boxes_.Ask(kind, text); };
        services.start_thread = [this](std::function<void()> work) {
            // A refusal returns false without running the work, which is how the model learns that
            // no worker exists and no events will come.
            return refuse_thread_ ? false : start_detached_thread(std::move(work));
        };
        // The worker's events are only queued here; the model handles them later, when
        // FinishInstall() pops them.
        services.post = [this](InstallEvent event) { events_.Post(std::move(event)); };
        services.start_game = [this](const std::string& program, const std::string& folder) {
            started_.push_back(program + " in " + folder);
            return game_starts_;
        };
        services.pick_folder = [this](const std::string& title, const std::string& start) {
            picker_.push_back(title + " at " + start);
            return picked_;
        };
        services.on_status = [this](const std::string& text, StatusKind) { statuses_.push_back(text); };
        return services;
    }

    // Builds a fresh model on each call and destroys the previous one, so a reference from an
    // earlier call is dead. Files the model should see at start have to be written before this.
    // The recorded boxes and statuses are not cleared.
    WindowModel& Open() {
        model_.emplace(tree_.release(), Services());
        model_->open();
        return *model_;
    }

    // Feeds the worker's events to the model until the install ended.
    bool FinishInstall() {
        // installing() turns false only through a handled event, so the loop ends with the
        // install. The 20 seconds limit the wait for each event, not the whole install. Closing
        // boxes are asked while this loop runs, so their answers must be scripted beforehand. With
        // no install running it returns true at once.
        while (model_->installing()) {
            InstallEvent event;
            if (!events_.WaitPop(event, std::chrono::seconds(20))) {
                return false;
            }
            model_->handle(std::move(event));
        }
        return true;
    }

    // Fills the rows so that INSTALL becomes enabled; the update row may stay empty because an
    // update is optional.
    void TypeReadyFolders(WindowModel& model) {
        model.set_field(RowKind::Game, tree_.dump());
        model.set_field(RowKind::Update, "");
        model.set_field(RowKind::Save, tree_.saves());
    }

    setup_tree::SetupTree tree_;
    std::string desktop_;
    std::optional<std::string> old_desktop_;
    ScriptedBoxes boxes_;
    EventQueue events_;
    bool refuse_thread_ = false;
    bool game_starts_ = true;
    // Empty stands for a picker closed without a choice.
    std::optional<std::string> picked_;
    std::vector<std::string> started_, picker_, statuses_;
    // Declared last so that it is destroyed first, while the members its callbacks use still
    // exist.
    std::optional<WindowModel> model_;
};

// Without paths.ini the save folder defaults to "save" in the release folder, and without a
// skip_intro line the switch is on. The second case ends its setting with CRLF, which must still
// read as 0.
TEST_F(SetupWindowModelTest, OpensFromPathsIniAndSettings) {
    const std::string root = Str(tree_.root());
    const struct {
        const char* name;
        std::string paths_ini;  // empty: none
        std::string settings;   // the setup folder's settings.ini; empty: none
        std::string game, update, save, status;
        bool skip_intro;
    } cases[] = {
        {"first start", "", "", "", "", tree_.release() + "/save",
         "Choose your game dump (and its update if you have it), then press Install.", true},
        {"folders named, not set up", "game=" + tree_.dump() + "\nsave=" + root + "/s\nupdate=" + root + "/u\n",
         "skip_intro=0\r\n", tree_.dump(), root + "/u", root + "/s", "This version isn't set up yet. Press Install.",
         false},
        {"a setting without skip_intro", "game=" + tree_.dump() + "\nsave=" + root + "/s\n", "vsync=1\n",
         tree_.dump(), "", root + "/s", "This version isn't set up yet. Press Install.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one tree, so files of the case before must go first; removing a file
        // that does not exist is not an error.
        fs::remove(tree_.release() + "/paths.ini");
        fs::remove(tree_.release() + "/settings.ini");
        if (!c.paths_ini.empty()) {
            tree_.Write("release/paths.ini", c.paths_ini);
        }
        if (!c.settings.empty()) {
            tree_.Write("release/settings.ini", c.settings);
        }
        WindowModel& model = Open();
        EXPECT_EQ(model.row(RowKind::Game).text, c.game);
        EXPECT_EQ(model.row(RowKind::Update).text, c.update);
        EXPECT_EQ(model.row(RowKind::Save).text, c.save);
        EXPECT_EQ(model.status(), c.status);
        EXPECT_EQ(model.skip_intro(), c.skip_intro);
        EXPECT_EQ(model.focused(), Control::GameEdit);
        // Folders named in paths.ini are not enough for PLAY GAME: the version must also have been
        // installed.
        EXPECT_FALSE(model.enabled(Control::PlayGame));
    }
}

TEST_F(SetupWindowModelTest, TypedFoldersDecideInstall) {
    WindowModel& model = Open();
    EXPECT_EQ(model.row(RowKind::Game).status, "Required: your decrypted dump");
    EXPECT_FALSE(model.enabled(Control::Install));
    // Quotes, a trailing space and the name of eboot.bin itself are all accepted, as a pasted path
    // may carry them.
    model.set_field(RowKind::Game, "\"" + tree_.dump() + "/eboot.bin\" ");
    EXPECT_EQ(model.row(RowKind::Game).status, "Duskrend dump found");
    EXPECT_EQ(model.row(RowKind::Save).status, "Created when you install");
    EXPECT_TRUE(model.enabled(Control::Install));
    // An empty update row is fine, but a folder that is not an update blocks INSTALL although the
    // game row is valid.
    model.set_field(RowKind::Update, Str(tree_.root()));
    EXPECT_EQ(model.row(RowKind::Update).status, "Not an update folder");
    EXPECT_FALSE(model.enabled(Control::Install));

    // ENTER with INSTALL disabled: nothing asked, nothing started.
    model.press_enter();
    EXPECT_FALSE(model.installing());
    EXPECT_TRUE(boxes_.asked.empty());
}

TEST_F(SetupWindowModelTest, FocusMovesInTabOrderAndSkipsDisabled) {
    WindowModel& model = Open();
    std::vector<Control> seen;
    // Eight stops are enabled, so the eighth move is back at the start and the ninth shows that
    // the round begins again.
    for (int i = 0; i < 9; ++i) {
        model.move_focus(false);
        seen.push_back(model.focused());
    }
    // PLAY GAME and INSTALL are disabled on a first start.
    const std::vector<Control> expected = {Control::GameBrowse, Control::UpdateEdit, Control::UpdateBrowse,
                                           Control::SaveEdit,   Control::SaveBrowse, Control::SkipIntro,
                                           Control::Exit,       Control::GameEdit,   Control::GameBrowse};
    EXPECT_EQ(seen, expected);
    // Backwards from GameBrowse: first GameEdit, then the wrap to EXIT, which belongs to no row.
    model.move_focus(true);
    model.move_focus(true);
    EXPECT_EQ(model.focused(), Control::Exit);
    EXPECT_TRUE(model.row_focused(RowKind::Game) == false);
}

TEST_F(SetupWindowModelTest, InstallReportsEachLineAndOffersTheShortcut) {
    WindowModel& model = Open();
    TypeReadyFolders(model);
    model.activate(Control::SkipIntro);
    EXPECT_FALSE(model.skip_intro());
    boxes_.answers = {BoxAnswer::Ok, BoxAnswer::Yes};  // the stub dump is not the tested build
    // Drops what opening and typing reported, so that the first entry is the start of the install.
    statuses_.clear();
    model.press_enter();
    ASSERT_TRUE(model.installing());
    EXPECT_EQ(model.status(), "Installing...");
    for (Control locked : {Control::GameEdit, Control::SaveBrowse, Control::SkipIntro, Control::Exit,
                           Control::PlayGame, Control::Install}) {
        EXPECT_FALSE(model.enabled(locked)) << static_cast<int>(locked);
    }
    // ESC, the close box and EXIT are three separate ways to close, and each must be refused while
    // the worker runs.
    model.press_escape();
    model.request_close();
    model.activate(Control::Exit);
    EXPECT_FALSE(model.closed()) << "closing is refused while installing";
    ASSERT_TRUE(FinishInstall());

    ASSERT_GE(boxes_.asked.size(), 2u);
    EXPECT_EQ(boxes_.asked[0].first, BoxKind::InstallAnyway);
    EXPECT_NE(boxes_.asked[0].second.find("\n\nInstall anyway?"), std::string::npos);
    EXPECT_EQ(boxes_.asked[1], std::make_pair(BoxKind::AddShortcut,
                                              std::string{"Done!\n\nAdd a shortcut to the game on your desktop?"}));
    // The report lines in the order the pipeline wrote them, between the start and the end.
    ASSERT_GE(statuses_.size(), 4u);
    EXPECT_EQ(statuses_.front(), "Installing...");
    EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), "  AppContent profile written"), statuses_.end());
    const auto reading = std::find_if(statuses_.begin(), statuses_.end(),
                                      [](const std::string& s) { return s.find("  reading") == 0; });
    const auto written = std::find(statuses_.begin(), statuses_.end(), "  AppContent profile written");
    // This also proves that a reading line exists: a failed search gives end(), which is not
    // before the written line.
    EXPECT_LT(reading, written);
    // The plain success line is reported first and replaced only after the shortcut has been
    // added, so both are recorded.
    EXPECT_EQ(statuses_[statuses_.size() - 2], "Done. Press Play Game to start.");
    EXPECT_EQ(statuses_.back(), "Done, with a desktop shortcut. Press Play Game to start.");

    EXPECT_TRUE(model.enabled(Control::PlayGame));
    EXPECT_TRUE(model.enabled(Control::Install));
    // Focus and primary button differ here: the focus goes to PLAY GAME, while INSTALL is still
    // enabled and so stays primary.
    EXPECT_EQ(model.focused(), Control::PlayGame);
    EXPECT_EQ(model.primary(), Control::Install);
    EXPECT_NE(tree_.Read("release/settings.ini").find("skip_intro=0"), std::string::npos);
    const std::string shortcut = desktop_ + "/" + setup::kShortcutFileName;
    ASSERT_TRUE(fs::exists(shortcut));
    // Starts at -1 so that a validator that never ran cannot pass for exit status 0.
    int status = -1;
    const std::string report = RunTool(std::string{DESKTOP_FILE_VALIDATE} + " '" + shortcut + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
}

TEST_F(SetupWindowModelTest, CancelledBoxesLeaveTheWindowIdle) {
    const std::string root = Str(tree_.root());
    // An earlier install saved into "old"; the save field now names a new folder.
    tree_.Write("release/paths.ini", "game=" + tree_.dump() + "\nsave=" + root + "/old\n");
    // Saves in the old folder are what makes the model ask about copying once the save field names
    // another one.
    tree_.Write("old/savedata/slot0/data.bin", "x");
    const struct {
        const char* name;
        std::vector<BoxAnswer> answers;
        std::vector<BoxKind> asked;
    } cases[] = {
        {"cancel the version warning", {BoxAnswer::Cancel}, {BoxKind::InstallAnyway}},
        {"cancel copying the saves", {BoxAnswer::Ok, BoxAnswer::Cancel}, {BoxKind::InstallAnyway, BoxKind::CopySaves}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowModel& model = Open();
        model.set_field(RowKind::Save, root + "/new");
        // Taken after the field is set, since a cancelled install must bring back exactly this
        // text.
        const std::string status = model.status();
        // The record outlives the model of the case before, so it is emptied to compare only this
        // case's boxes.
        boxes_.asked.clear();
        boxes_.answers.assign(c.answers.begin(), c.answers.end());
        model.activate(Control::Install);
        std::vector<BoxKind> asked;
        for (const auto& box : boxes_.asked) {
            asked.push_back(box.first);
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_FALSE(model.installing());
        EXPECT_TRUE(model.enabled(Control::Install));
        EXPECT_EQ(model.status(), status);
        // Cancelling either box must happen before anything is written, so the new save folder
        // does not exist.
        EXPECT_FALSE(fs::exists(root + "/new"));
    }
    EXPECT_EQ(boxes_.asked.back().second, "Copy your saves to the new save folder?\n\nFrom: " + root +
                                               "/old\nTo: " + root + "/new");
}

TEST_F(SetupWindowModelTest, CopySavesYesCopiesTheOldSaves) {
    const std::string root = Str(tree_.root());
    tree_.Write("release/paths.ini", "game=" + tree_.dump() + "\nsave=" + root + "/old\n");
    tree_.Write("old/savedata/slot0/data.bin", "x");
    WindowModel& model = Open();
    model.set_field(RowKind::Save, root + "/new");
    // Answers are used in the order of the boxes: install anyway, copy the saves, and no to the
    // shortcut.
    boxes_.answers = {BoxAnswer::Ok, BoxAnswer::Yes, BoxAnswer::No};
    model.press_enter();
    ASSERT_TRUE(FinishInstall());
    EXPECT_EQ(tree_.Read("new/savedata/slot0/data.bin"), "x");
    EXPECT_EQ(model.status(), "Done. Press Play Game to start.");
    EXPECT_FALSE(fs::exists(desktop_ + "/" + setup::kShortcutFileName));
}

TEST_F(SetupWindowModelTest, FailedInstallShowsTheErrorAndAllowsAnother) {
    // The stub runtime reports a missing CPU feature and exits with 20, which makes the install
    // fail after the worker has started.
    tree_.Runtime("echo 'CPU: missing avx2'\nexit 20\n");
    WindowModel& model = Open();
    TypeReadyFolders(model);
    boxes_.answers = {BoxAnswer::Ok, BoxAnswer::Ok};
    // The focus is still in the game field, so ENTER acts on the primary button, which is INSTALL.
    model.press_enter();
    ASSERT_TRUE(FinishInstall());
    EXPECT_EQ(model.status(), "Install failed. Check the folders and press Install again.");
    EXPECT_EQ(model.status_kind(), StatusKind::Error);
    ASSERT_EQ(boxes_.asked.size(), 2u);
    EXPECT_EQ(boxes_.asked[1].first, BoxKind::Error);
    EXPECT_FALSE(boxes_.asked[1].second.empty());
    EXPECT_TRUE(model.enabled(Control::Install));
    EXPECT_FALSE(model.enabled(Control::PlayGame));
    EXPECT_EQ(model.focused(), Control::GameEdit) << "the focus stays where it was";
}

// Boxes the desktop cannot show are asked inside the window, where TAB moves between the
// buttons and ENTER takes the selected one: the install runs, and its failure is shown there.
TEST_F(SetupWindowModelTest, BoxesThatCannotBeShownAreAskedInTheWindow) {
    tree_.Runtime("echo 'CPU: missing avx2'\nexit 20\n");
    WindowModel& model = Open();
    TypeReadyFolders(model);
    // Both the warning and the later error are first offered to the desktop; each NotShown moves
    // that box into the window as question().
    boxes_.answers = {BoxAnswer::NotShown, BoxAnswer::NotShown};
    model.press_enter();
    ASSERT_NE(model.question(), nullptr);
    EXPECT_EQ(model.question()->kind, BoxKind::InstallAnyway);
    EXPECT_EQ(model.question()->selected, 1u) << "Cancel is the default";
    EXPECT_FALSE(model.installing());
    // Ignored while a question is open. The TAB that follows changes the selected button from 1 to
    // 0, not the focused control.
    model.activate(Control::Install);
    model.move_focus(false);
    EXPECT_EQ(model.question()->selected, 0u);
    EXPECT_EQ(boxes_.asked.size(), 1u) << "the controls wait for the answer";
    model.press_enter();
    ASSERT_TRUE(model.installing());
    ASSERT_TRUE(FinishInstall());
    EXPECT_EQ(model.status_kind(), StatusKind::Error);
    ASSERT_NE(model.question(), nullptr);
    EXPECT_EQ(model.question()->kind, BoxKind::Error);
    ASSERT_EQ(boxes_.asked.size(), 2u);
    EXPECT_EQ(model.question()->text, boxes_.asked[1].second);
    EXPECT_NE(model.question()->text.find("This PC's CPU cannot run the game"), std::string::npos);
    // The folders are still valid; it is the open question that disables INSTALL, and dismissing
    // it enables the button again.
    EXPECT_FALSE(model.enabled(Control::Install));
    model.request_close();
    EXPECT_EQ(model.question(), nullptr) << "the close box dismisses the question";
    EXPECT_FALSE(model.closed());
    EXPECT_TRUE(model.enabled(Control::Install));
}

// The thread is asked for after the version warning, so a refusal shows a second box, the error.
// The model must then undo its installing state, because no worker will send an event to end it.
TEST_F(SetupWindowModelTest, RefusedThreadLeavesTheWindowIdle) {
    WindowModel& model = Open();
    TypeReadyFolders(model);
    const std::string status = model.status();
    refuse_thread_ = true;
    boxes_.answers = {BoxAnswer::Ok, BoxAnswer::Ok};
    model.press_enter();
    EXPECT_FALSE(model.installing());
    ASSERT_EQ(boxes_.asked.size(), 2u);
    EXPECT_EQ(boxes_.asked[1].first, BoxKind::Error);
    EXPECT_TRUE(model.enabled(Control::Install));
    EXPECT_TRUE(model.enabled(Control::Exit));
    EXPECT_EQ(model.status(), status);
    // With no install running and no question open, ESC closes the window.
    model.press_escape();
    EXPECT_TRUE(model.closed());
}

TEST_F(SetupWindowModelTest, PlayStartsTheRuntimeOrSaysWhyNot) {
    WindowModel& model = Open();
    const std::string program = tree_.release() + "/duskrend";
    game_starts_ = false;
    // PLAY GAME is disabled until the folder is set up.
    model.activate(Control::PlayGame);
    EXPECT_TRUE(started_.empty());

    TypeReadyFolders(model);
    // These two answers serve the install: the version warning and the shortcut. The failed start
    // below needs one more.
    boxes_.answers = {BoxAnswer::Ok, BoxAnswer::No};
    model.press_enter();
    ASSERT_TRUE(FinishInstall());
    ASSERT_TRUE(model.enabled(Control::PlayGame));
    boxes_.answers = {BoxAnswer::Ok};
    model.activate(Control::PlayGame);
    // Exactly one entry: the press on the disabled button started nothing. The release folder is
    // passed as the folder to start in.
    EXPECT_EQ(started_, std::vector<std::string>{program + " in " + tree_.release()});
    EXPECT_EQ(boxes_.asked.back(), std::make_pair(BoxKind::Error, "Cannot start " + program));
    EXPECT_FALSE(model.closed());
    game_starts_ = true;
    model.activate(Control::PlayGame);
    // The window closes only when the game did start; after the failure it stayed open.
    EXPECT_TRUE(model.closed());
}

TEST_F(SetupWindowModelTest, BrowseOpensThePickerAtTheTypedFolder) {
    WindowModel& model = Open();
    model.set_field(RowKind::Game, tree_.dump() + "/eboot.bin");
    picked_ = Str(tree_.root());
    model.activate(Control::GameBrowse);
    // The field names the file eboot.bin, so the picker opens in the folder that holds it.
    EXPECT_EQ(picker_.back(), "Select the game folder (the one with eboot.bin) at " + tree_.dump());
    EXPECT_EQ(model.row(RowKind::Game).text, Str(tree_.root()));
    EXPECT_EQ(model.row(RowKind::Game).status, "Not a Duskrend dump: no eboot.bin");
    // With nothing picked the row keeps its text. The empty update field also gives the picker an
    // empty start folder, so the recorded line ends after "at ".
    picked_.reset();
    model.activate(Control::UpdateBrowse);
    EXPECT_EQ(picker_.back(), "Select the update folder (e.g. CUSA98765-patch) at ");
    EXPECT_EQ(model.row(RowKind::Update).text, "");
}

} // namespace
