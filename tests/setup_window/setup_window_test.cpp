// The drawn setup window in this process under a private Xvfb display: SDL's software
// renderer, keyboard and mouse events pushed into SDL's queue, message boxes scripted.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup/core/desktop_shortcut.h"
#include "setup/window/desktop_actions.h"
#include "setup/window/setup_window.h"
#include "tests/setup/setup_tree.h"
#include "tests/setup_window/window_test_support.h"
#include "tests/vulkan/harness/picture_files.h"
#include "tests/window/xvfb_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace setup::window;
using setup_window_test::ScriptedBoxes;

// Runs the real window and its model on the test's own thread: a helper pushes SDL events and
// pumps frames, and the test then reads the model. The services a desktop would provide are
// replaced in Open by lambdas that script, record or decline. A test prepares the files in tree_
// first and then calls Open, because the saved folders are shown as soon as the window is open.
class SetupWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WindowTest::XvfbReady());
        // The software renderer draws the same pixels on every machine.
        setenv("SDL_RENDER_DRIVER", "software", 1);
        desktop_ = Str(tree_.root() / "Desktop");
        fs::create_directories(desktop_);
        // Points the desktop folder into the tree, so an install under test puts its shortcut
        // there and not on the desktop of whoever runs the tests.
        setenv("XDG_DESKTOP_DIR", desktop_.c_str(), 1);
        old_cwd_ = fs::current_path();
    }
    void TearDown() override {
        // The window goes first, while the working folder and the environment it ran with are
        // still in place.
        window_.reset();
        fs::current_path(old_cwd_);
        unsetenv("XDG_DESKTOP_DIR");
    }

    // Opens the window on the tree's release folder. The pixel positions in the tests hold for the
    // default of 96 DPI unless a test opens with another. The services capture this, so the window
    // must not outlive the fixture.
    SetupWindow& Open(int dpi = 96) {
        WindowServices services;
        services.show_box = [this](BoxKind kind, const std::string& text) {
            // The question is recorded even when it isn't shown, so a test can compare its text
            // with what the window then asks itself.
            if (no_boxes_) {
                boxes_.asked.emplace_back(kind, text);
                return BoxAnswer::NotShown;
            }
            return boxes_.Ask(kind, text);
        };
        // Starts a real process and keeps its id, so the test can wait for it; an id of zero or
        // below is reported as a failed start.
        services.start_game = [this](const std::string& program, const std::string& folder) {
            game_ = start_game_process(program, folder);
            return game_ > 0;
        };
        services.pick_folder = [](const std::string&, const std::string&) { return std::nullopt; };
        // The model gives one status at a time, so the whole sequence is kept here for the install
        // test.
        services.on_status = [this](const std::string& text, StatusKind) { statuses_.push_back(text); };
        std::string error;
        window_ = SetupWindow::open(tree_.release(), std::move(services), {.dpi = dpi}, error);
        EXPECT_TRUE(window_) << error;
        // The first frames hand the focus to the game field.
        window_->pump(0);
        window_->pump(0);
        return *window_;
    }

    void Push(SDL_Event event) {
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
    // Sends one press and release of a key to the window. Characters aren't typed this way: they
    // go in as text events from Type.
    void Key(SDL_Keycode key, Uint16 mod = KMOD_NONE) {
        for (Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
            SDL_Event event{};
            event.type = type;
            event.key.windowID = window_->window_id();
            event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
            event.key.keysym.sym = key;
            event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
            event.key.keysym.mod = mod;
            Push(event);
            // Dear ImGui 1.86 misses a key that goes down and up within one frame.
            window_->pump(0);
        }
        window_->pump(0);
    }
    // Sends text to whichever field has the focus. A text event holds SDL_TEXTINPUTEVENT_TEXT_SIZE
    // bytes, 32 in SDL2, including the closing zero, so longer text goes out in pieces of 31: 70
    // bytes make 31, 31 and 8. The pieces are cut by bytes, so a multi-byte character must not lie
    // across a border.
    void Type(const std::string& text) {
        for (size_t at = 0; at < text.size(); at += SDL_TEXTINPUTEVENT_TEXT_SIZE - 1) {
            SDL_Event event{};
            event.type = SDL_TEXTINPUT;
            event.text.windowID = window_->window_id();
            const std::string piece = text.substr(at, SDL_TEXTINPUTEVENT_TEXT_SIZE - 1);
            std::memcpy(event.text.text, piece.c_str(), piece.size() + 1);
            Push(event);
        }
        window_->pump(0);
        window_->pump(0);
    }
    void Click(Control control) {
        const Rect r = control_rect(control, window_->dpi());
        ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    void ClickAt(int x, int y) {
        SDL_Event motion{};
        motion.type = SDL_MOUSEMOTION;
        motion.motion.windowID = window_->window_id();
        motion.motion.x = x;
        motion.motion.y = y;
        Push(motion);
        // The pointer gets a frame of its own at the new place before the button goes down, so the
        // press meets a control that is already hovered.
        window_->pump(0);
        for (Uint32 type : {Uint32{SDL_MOUSEBUTTONDOWN}, Uint32{SDL_MOUSEBUTTONUP}}) {
            SDL_Event button{};
            button.type = type;
            button.button.windowID = window_->window_id();
            button.button.button = SDL_BUTTON_LEFT;
            button.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            button.button.clicks = 1;
            button.button.x = x;
            button.button.y = y;
            Push(button);
            window_->pump(0);
        }
        window_->pump(0);
    }
    // SDL sends both events when the last window is closed by its close box, so both are pushed
    // before the frame.
    void CloseBox() {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.windowID = window_->window_id();
        event.window.event = SDL_WINDOWEVENT_CLOSE;
        Push(event);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        Push(quit);
        window_->pump(0);
    }
    // Pumps frames while the install runs. Callers assert the result, since the outcome can be
    // read from the model only once the install is over.
    bool InstallEnds() {
        return window_->pump_until([&] { return !window_->model().installing(); }, 20000);
    }
    // The release as an earlier install left it: set up and ready to play.
    void MakeSetUp() {
        tree_.Write("release/paths.ini", "game=" + tree_.dump() + "\nsave=" + tree_.saves() + "\n");
        // Copying the release's own marker makes the two release.txt files equal, which together
        // with paths.ini and the runtime counts as set up.
        tree_.Write("release/game/release.txt", tree_.Read("release/release.txt"));
    }

    setup_tree::SetupTree tree_;
    std::string desktop_;
    fs::path old_cwd_;
    ScriptedBoxes boxes_;
    bool no_boxes_ = false;  // a desktop where no message box can be shown
    std::vector<std::string> statuses_;
    pid_t game_ = -1;
    // Declared last and therefore destroyed first, before the members that its services refer to.
    std::unique_ptr<SetupWindow> window_;
};

TEST_F(SetupWindowTest, OpensWithTheSavedFoldersAndSettings) {
    tree_.MakeDump(Str(tree_.root() / "patch"), "01.03");
    tree_.Write("release/paths.ini", "game=" + tree_.dump() + "\nsave=" + tree_.saves() +
                                         "\nupdate=" + Str(tree_.root() / "patch") + "\n");
    // The setting is off here and on by default, so a false from skip_intro() shows that this file
    // was read.
    tree_.Write("saves/settings.ini", "; mine\r\nskip_intro=0\r\n");
    SetupWindow& window = Open();
    WindowModel& model = window.model();
    int width = 0, height = 0;
    SDL_GetWindowSize(window.sdl_window(), &width, &height);
    EXPECT_EQ(width, 720);
    EXPECT_EQ(height, 492);
    EXPECT_STREQ(SDL_GetWindowTitle(window.sdl_window()), "Duskrend setup");
    EXPECT_EQ(model.row(RowKind::Game).status, "Duskrend dump found");
    EXPECT_EQ(model.row(RowKind::Update).status, "Update found");
    EXPECT_EQ(model.row(RowKind::Save).status, "Folder found");
    EXPECT_FALSE(model.skip_intro()) << "the save folder's settings.ini";
    EXPECT_EQ(model.status(), "This version isn't set up yet. Press Install.");
    EXPECT_TRUE(model.enabled(Control::Install));
    EXPECT_FALSE(model.enabled(Control::PlayGame));
}

TEST_F(SetupWindowTest, TypedFoldersRefreshTheRowsAndKeysMoveTheFocus) {
    SetupWindow& window = Open();
    WindowModel& model = window.model();
    EXPECT_TRUE(model.skip_intro()) << "on without a setting";
    EXPECT_EQ(model.focused(), Control::GameEdit);
    // "/sce_sys" has eight characters, and the eight backspaces below take off exactly these,
    // which leaves the path of the dump.
    Type(tree_.dump() + "/sce_sys");
    EXPECT_EQ(model.row(RowKind::Game).text, tree_.dump() + "/sce_sys");
    EXPECT_EQ(model.row(RowKind::Game).status, "Not a Duskrend dump: no eboot.bin");
    Key(SDLK_BACKSPACE);
    Key(SDLK_BACKSPACE);
    Key(SDLK_BACKSPACE);
    Key(SDLK_BACKSPACE);
    Key(SDLK_BACKSPACE);
    Key(SDLK_BACKSPACE);
    Key(SDLK_BACKSPACE);
    Key(SDLK_BACKSPACE);
    EXPECT_EQ(model.row(RowKind::Game).status, "Duskrend dump found");
    EXPECT_TRUE(model.enabled(Control::Install));

    // TAB past BROWSE into the update field, which takes the typing.
    Key(SDLK_TAB);
    Key(SDLK_TAB);
    EXPECT_EQ(model.focused(), Control::UpdateEdit);
    Type(Str(tree_.root()));
    EXPECT_EQ(model.row(RowKind::Game).text, tree_.dump());
    EXPECT_EQ(model.row(RowKind::Update).status, "Not an update folder");
    // An update is optional, but one that is typed and wrong still blocks INSTALL.
    EXPECT_FALSE(model.enabled(Control::Install));
    Key(SDLK_TAB, KMOD_LSHIFT);
    EXPECT_EQ(model.focused(), Control::GameBrowse);

    // ENTER with INSTALL disabled does nothing.
    Key(SDLK_RETURN);
    EXPECT_FALSE(model.installing());
    EXPECT_TRUE(boxes_.asked.empty());

    // Space on the focused switch turns it.
    model.focus(Control::SkipIntro);
    Key(SDLK_SPACE);
    EXPECT_FALSE(model.skip_intro());
    EXPECT_EQ(model.row(RowKind::Update).text, Str(tree_.root())) << "no blank typed into a field";
}

TEST_F(SetupWindowTest, InstallShowsEachReportLineAndWritesTheShortcut) {
    // The preparation waits at a gate, so the install is still running while the keys come.
    const std::string gate = Str(tree_.root() / "gate");
    // Opening a named pipe for reading blocks until someone opens it for writing, so the script
    // stands still until the test writes to the gate.
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    tree_.Script("release/prepare/run.py", std::string{"read go < ../../gate\n"} + setup_tree::kPrepareScript);
    SetupWindow& window = Open();
    WindowModel& model = window.model();
    Type(tree_.dump());
    model.set_field(RowKind::Save, tree_.saves());
    // The first answer is for the question before the install, the second for the offer of a
    // shortcut.
    boxes_.answers = {BoxAnswer::Ok, BoxAnswer::Yes};
    statuses_.clear();
    Key(SDLK_RETURN);
    ASSERT_TRUE(model.installing());
    Key(SDLK_ESCAPE);
    CloseBox();
    Click(Control::Exit);
    EXPECT_FALSE(model.closed()) << "ESC, the close box and EXIT do nothing while installing";
    EXPECT_TRUE(model.installing());
    {
        // This open waits in turn for the script to open its end; leaving the block closes the
        // pipe.
        std::ofstream open_gate{gate};
        open_gate << "go\n";
    }
    ASSERT_TRUE(InstallEnds());

    // Every status between the start and the end is a report line of the pipeline.
    std::vector<std::string> shown(statuses_.begin() + 1, statuses_.end() - 2);
    EXPECT_EQ(statuses_.front(), "Installing...");
    EXPECT_GE(shown.size(), 3u);
    // Gives the position of a line, or shown.size() when it is missing. That is why the second
    // comparison is needed: a missing "Linked modules" line would pass the first one, as its
    // position would be the largest.
    const auto at = [&](const std::string& line) {
        return std::find(shown.begin(), shown.end(), line) - shown.begin();
    };
    EXPECT_LT(at("  AppContent profile written"), at("  Linked modules: 3"));
    EXPECT_LT(at("  Linked modules: 3"), static_cast<long>(shown.size()));
    EXPECT_EQ(statuses_[statuses_.size() - 2], "Done. Press Play Game to start.");
    EXPECT_EQ(statuses_.back(), "Done, with a desktop shortcut. Press Play Game to start.");
    EXPECT_EQ(model.focused(), Control::PlayGame);
    const std::string shortcut = desktop_ + "/" + setup::kShortcutFileName;
    int status = -1;
    const std::string report = RunTool(std::string{DESKTOP_FILE_VALIDATE} + " '" + shortcut + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
}

TEST_F(SetupWindowTest, PlayStartsTheRuntimeAndCloses) {
    // The runtime is a script that notes its working folder. ../played lies beside the release
    // folder, so finding release() in it proves that the game was started there.
    tree_.Runtime("pwd > ../played\n");
    MakeSetUp();
    SetupWindow& window = Open();
    ASSERT_TRUE(window.model().set_up());
    ASSERT_TRUE(window.model().enabled(Control::PlayGame));
    Click(Control::PlayGame);
    ASSERT_GT(game_, 0);
    int status = -1;
    // Waiting for the process also makes sure the file is complete before it is read.
    ASSERT_EQ(waitpid(game_, &status, 0), game_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(tree_.Read("played"), tree_.release() + "\n");
    EXPECT_TRUE(window.model().closed());
}

// Pictures read back from the renderer, compared loosely with references kept in the tree
// and exactly at probe points. DUSKREND_WRITE_REFERENCES=1 writes the references instead.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // Leaves out the alpha byte. In a picture 720 wide, the pixel (300, 72) starts at (72 * 720 +
    // 300) * 4 = 208560. The point must lie inside the picture.
    std::array<int, 3> At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
    // Looks for one pixel of exactly this colour; the right and bottom edges are outside. It
    // serves for text, where the area is known but not which pixels the glyphs cover.
    bool Holds(const Rect& r, std::array<int, 3> rgb) const {
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                if (At(x, y) == rgb) {
                    return true;
                }
            }
        }
        return false;
    }
};

Picture ReadPicture(SetupWindow& window) {
    Picture picture;
    picture.rgba = window.read_frame(picture.width, picture.height);
    EXPECT_EQ(picture.rgba.size(), static_cast<size_t>(picture.width) * picture.height * 4);
    return picture;
}

bool Near(std::array<int, 3> a, std::array<int, 3> b, int tolerance) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) {
            return false;
        }
    }
    return true;
}

// Works in two modes. With the variable set to exactly "1" it writes the picture as the new
// reference and compares nothing. The ASSERTs end only this function, so the calling test goes on
// to its probe points.
void CompareWithReference(const Picture& picture, const std::string& name) {
    const std::string path = std::string{SETUP_WINDOW_REFERENCES} + "/" + name + ".png";
    const char* write = std::getenv("DUSKREND_WRITE_REFERENCES");
    if (write != nullptr && std::string{write} == "1") {
        ASSERT_TRUE(VulkanTest::WritePng(path, picture.width, picture.height, picture.rgba));
        return;
    }
    int width = 0, height = 0, channels = 0;
    // The 4 makes stb_image return RGBA whatever the file holds, so both pictures have the same
    // layout.
    stbi_uc* loaded = stbi_load(path.c_str(), &width, &height, &channels, 4);
    ASSERT_NE(loaded, nullptr) << "no reference " << path;
    std::vector<uint8_t> reference(loaded, loaded + static_cast<size_t>(width) * height * 4);
    // The pixels are copied by now, and freeing them before the size checks keeps an early return
    // from leaking them.
    stbi_image_free(loaded);
    ASSERT_EQ(width, picture.width);
    ASSERT_EQ(height, picture.height);
    // At 720 by 492 there are 354240 pixels, so up to 1771 of them may differ by more than the
    // tolerance.
    const VulkanTest::PixelDifference difference =
        VulkanTest::ComparePixels(width, height, picture.rgba, reference, 24);
    // The caret blinks and glyph edges may shift by a pixel: nearly all pixels must agree.
    EXPECT_LE(difference.over_tolerance, static_cast<uint64_t>(width) * height / 200)
        << name << ": first at " << difference.first_x << "," << difference.first_y;
    // Any pixel over the tolerance saves the picture for a look, even when the count is within the
    // limit.
    if (difference.over_tolerance > 0) {
        VulkanTest::WritePng(fs::path{::testing::TempDir()} / ("setup-window-" + name + ".png"), picture.width,
                             picture.height, picture.rgba);
    }
}

TEST_F(SetupWindowTest, PicturesAtIdleFocusedAndFailed) {
    // Relative folders keep the temporary tree's name out of the picture.
    fs::current_path(tree_.root());
    // This runtime reports a missing CPU feature and exits with a failure, which makes the install
    // further down end with an error status.
    tree_.Runtime("echo 'CPU: missing avx2'\nexit 20\n");
    SetupWindow& window = Open();
    WindowModel& model = window.model();
    model.set_field(RowKind::Game, "dump");
    model.set_field(RowKind::Save, "saves");

    const Picture idle = ReadPicture(window);
    ASSERT_FALSE(idle.rgba.empty());
    CompareWithReference(idle, "idle");
    // The background runs from dark red at the left to black at the right, and a tolerance of 1
    // allows for rounding in the gradient. The flat colours below are compared exactly.
    EXPECT_TRUE(Near(idle.At(0, 20), {70, 0, 0}, 1)) << "the background's left end";
    EXPECT_TRUE(Near(idle.At(719, 20), {0, 0, 0}, 1)) << "the background's right end";
    EXPECT_TRUE(Near(idle.At(300, 72), {220, 220, 220}, 1)) << "the panel frame's top";
    EXPECT_TRUE(Near(idle.At(300, 369), {138, 138, 138}, 1)) << "the panel frame's bottom";
    EXPECT_EQ(idle.At(300, 76), (std::array<int, 3>{0, 0, 0})) << "the panel's inner border";
    EXPECT_EQ(idle.At(100, 86), (std::array<int, 3>{255, 150, 150})) << "the focused band's top line";
    EXPECT_EQ(idle.At(100, 164), (std::array<int, 3>{90, 90, 90})) << "an idle band's top line";
    EXPECT_EQ(idle.At(58, 130), (std::array<int, 3>{255, 150, 150})) << "the focused edit frame";
    EXPECT_EQ(idle.At(58, 286), (std::array<int, 3>{90, 90, 90})) << "an idle edit frame";
    EXPECT_EQ(idle.At(470, 439), (std::array<int, 3>{255, 150, 150})) << "INSTALL carries the accent";
    EXPECT_EQ(idle.At(30, 440), (std::array<int, 3>{8, 8, 8})) << "the footer";

    // Focus on BROWSE lights the whole update row: the band's top line at y 164 takes the accent,
    // and the game row's at y 86 falls back to grey.
    model.focus(Control::UpdateBrowse);
    const Picture focused = ReadPicture(window);
    CompareWithReference(focused, "update-row-focused");
    EXPECT_EQ(focused.At(100, 164), (std::array<int, 3>{255, 150, 150}));
    EXPECT_EQ(focused.At(100, 86), (std::array<int, 3>{90, 90, 90}));
    EXPECT_EQ(focused.At(564, 199), (std::array<int, 3>{255, 150, 150})) << "the focused BROWSE border";

    boxes_.answers = {BoxAnswer::Ok, BoxAnswer::Ok};
    // ENTER stands for INSTALL here although the focus is on a BROWSE button.
    model.press_enter();
    ASSERT_TRUE(InstallEnds());
    ASSERT_EQ(model.status_kind(), StatusKind::Error);
    model.focus(Control::GameEdit);
    const Picture failed = ReadPicture(window);
    CompareWithReference(failed, "install-failed");
    EXPECT_TRUE(failed.Holds(scaled(kStatusUnits, 96), {232, 56, 56})) << "the error status";
    // The same area of the idle picture lacks the colour, so the match above comes from the error
    // and not from something drawn there anyway.
    EXPECT_FALSE(idle.Holds(scaled(kStatusUnits, 96), {232, 56, 56}));
}

// A desktop that cannot show message boxes: INSTALL asks its question inside the window, the
// keys and the mouse answer it there, the install runs, and the window shows the outcome.
TEST_F(SetupWindowTest, WithoutMessageBoxesTheWindowAsksItselfAndInstalls) {
    fs::current_path(tree_.root());
    no_boxes_ = true;
    SetupWindow& window = Open();
    WindowModel& model = window.model();
    Type("dump");
    model.set_field(RowKind::Save, "saves");
    const auto button = [](int index, int count) { return question_button_rect(index, count, 96); };

    Key(SDLK_RETURN);
    ASSERT_EQ(boxes_.asked.size(), 1u);
    EXPECT_EQ(boxes_.asked[0].first, BoxKind::InstallAnyway);
    ASSERT_NE(model.question(), nullptr) << "a box that cannot be shown is no answer";
    EXPECT_FALSE(model.installing());
    EXPECT_EQ(model.question()->text, boxes_.asked[0].second);
    EXPECT_NE(model.question()->text.find("Install anyway?"), std::string::npos);
    EXPECT_FALSE(model.enabled(Control::Install)) << "the question takes all input";
    const Picture asked = ReadPicture(window);
    CompareWithReference(asked, "question-install-anyway");
    // Cancel, the default, is selected: the focus frame is on the second button, the first is grey.
    EXPECT_EQ(asked.At(button(1, 2).left, button(1, 2).top + 10), (std::array<int, 3>{255, 150, 150}));
    EXPECT_EQ(asked.At(button(0, 2).left + 10, button(0, 2).top), (std::array<int, 3>{90, 90, 90}));
    EXPECT_TRUE(asked.Holds(scaled(kQuestionTextUnits, 96), {255, 255, 255})) << "the question's text";
    EXPECT_FALSE(asked.Holds(scaled(row_units(RowKind::Game).band, 96), {255, 150, 150})) << "the rows lie under it";

    // ESC answers with Cancel: nothing is installed and the window is idle again.
    Key(SDLK_ESCAPE);
    EXPECT_EQ(model.question(), nullptr);
    EXPECT_FALSE(model.installing());
    EXPECT_FALSE(model.closed());
    EXPECT_FALSE(tree_.Exists("release/paths.ini"));

    // Again; TAB moves to OK and ENTER takes it.
    Key(SDLK_RETURN);
    ASSERT_NE(model.question(), nullptr);
    Key(SDLK_TAB);
    // Button 0 is OK and button 1 is Cancel, so with two buttons TAB wraps round from the
    // preselected Cancel.
    EXPECT_EQ(model.question()->selected, 0u);
    // OK starts the install; a quick one may already be over when the key returns.
    Key(SDLK_RETURN);
    ASSERT_TRUE(InstallEnds());
    EXPECT_TRUE(tree_.Exists("release/paths.ini")) << "installed";
    EXPECT_EQ(model.status(), "Done. Press Play Game to start.");
    // Without message boxes the offer of a shortcut also has to appear in the window, while the
    // status line already tells the outcome.
    ASSERT_NE(model.question(), nullptr);
    EXPECT_EQ(model.question()->kind, BoxKind::AddShortcut);
    const Picture done = ReadPicture(window);
    CompareWithReference(done, "question-add-shortcut");
    EXPECT_TRUE(done.Holds(scaled(kStatusUnits, 96), {196, 196, 196})) << "the outcome in the status line";

    // A click on Yes writes the shortcut and says so.
    const Rect yes = button(0, 2);
    ClickAt((yes.left + yes.right) / 2, (yes.top + yes.bottom) / 2);
    EXPECT_EQ(model.question(), nullptr);
    EXPECT_EQ(model.status(), "Done, with a desktop shortcut. Press Play Game to start.");
    EXPECT_TRUE(fs::exists(desktop_ + "/" + setup::kShortcutFileName));
    EXPECT_EQ(model.focused(), Control::PlayGame);
    const Picture finished = ReadPicture(window);
    CompareWithReference(finished, "installed-without-boxes");
    EXPECT_TRUE(finished.Holds(scaled(kStatusUnits, 96), {196, 196, 196}));
}

// 144 DPI is one and a half times 96: the 720 by 492 window becomes 1080 by 738, and the game
// band's top moves from 86 to 129. The band's top line grows to two pixels, while the frames of
// fields and buttons stay at one.
TEST_F(SetupWindowTest, LinesScaleAt144DpiAndFramesStayOnePixel) {
    SetupWindow& window = Open(144);
    Picture picture;
    picture.rgba = window.read_frame(picture.width, picture.height);
    ASSERT_EQ(picture.width, 1080);
    ASSERT_EQ(picture.height, 738);
    const std::array<int, 3> focus{255, 150, 150};
    // The focused game band starts at 129: its top line is two pixels at 144 DPI.
    EXPECT_EQ(picture.At(300, 129), focus);
    EXPECT_EQ(picture.At(300, 130), focus);
    EXPECT_NE(picture.At(300, 131), focus);
    // The edit frame (87, 183, 831, 225) keeps a one-pixel border.
    EXPECT_EQ(picture.At(87, 200), focus);
    EXPECT_EQ(picture.At(88, 200), (std::array<int, 3>{10, 10, 10}));
    // An idle BROWSE button (846, 416, 1002, 461) has a one-pixel grey border.
    EXPECT_EQ(picture.At(846, 440), (std::array<int, 3>{90, 90, 90}));
    EXPECT_NE(picture.At(847, 440), (std::array<int, 3>{90, 90, 90}));
}

} // namespace
