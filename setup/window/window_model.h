#pragma once
// The setup window's state and behaviour without a display: the folder rows, the Skip
// intro switch, the status, the focus, and the install flow. The drawn window feeds it
// input and paints what it holds; tests drive it directly. Everything here runs on the
// window's thread except the install worker, which only posts events.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/install/install_request.h"
#include "setup/window/window_layout.h"

namespace setup::window {

inline constexpr const char* kWindowTitle = "Duskrend setup";

enum class StatusKind { Normal, Error };

// The message boxes the window asks; each names its buttons.
enum class BoxKind {
    InstallAnyway,  // warning: OK, Cancel (Cancel the default)
    CopySaves,      // question: Yes, No, Cancel
    AddShortcut,    // question: Yes, No
    Error,          // error: OK
};
// NotShown: the box could not be put on the screen (no message-box support on this desktop);
// the window then asks inside itself.
enum class BoxAnswer { Ok, Cancel, Yes, No, NotShown };

// The buttons of a box in their order, and the answers ENTER and ESC give.
struct BoxButton {
    BoxAnswer answer;
    const char* caption;
};
struct BoxShape {
    std::vector<BoxButton> buttons;
    BoxAnswer enter;
    BoxAnswer escape;
};
const BoxShape& box_shape(BoxKind kind);

// A question the window asks inside itself, while nothing else of it takes input.
struct WindowQuestion {
    BoxKind kind = BoxKind::Error;
    std::string text;
    size_t selected = 0;  // the button ENTER chooses
};

// What the install worker sends back to the window.
struct InstallEvent {
    enum class Kind { Line, Succeeded, Failed };
    Kind kind = Kind::Line;
    std::string text;  // the report line, the runtime's path, or the error message
};

// What the window needs of the world around it.
struct WindowServices {
    // A modal message box with the window's title; waits for the answer. NotShown (or no
    // function) makes the window ask inside itself.
    std::function<BoxAnswer(BoxKind, const std::string& text)> show_box;
    // Runs the work on a new detached thread; false when none could be made.
    std::function<bool(std::function<void()> work)> start_thread;
    // Hands an event to the window's thread; called from the worker, never waits.
    std::function<void(InstallEvent)> post;
    // Starts the game program in the folder, detached; false when it cannot be started.
    std::function<bool(const std::string& program, const std::string& folder)> start_game;
    // The folder picker: the chosen folder, or nothing (cancelled or no picker).
    std::function<std::optional<std::string>(const std::string& title, const std::string& start_folder)>
        pick_folder;
    // Told every status the window shows, in order (may be empty).
    std::function<void(const std::string& text, StatusKind kind)> on_status;
};

// A thread start that reports failure instead of throwing.
bool start_detached_thread(std::function<void()> work);

struct FolderRowState {
    std::string text;  // the edit field as typed
    std::string status;
    bool ok = false;
};

class WindowModel {
public:
    WindowModel(std::string setup_dir, WindowServices services);

    // Fills the fields from paths.ini, the switch from settings.ini and the status, enables
    // the controls and focuses the game field.
    void open();

    // Input.
    void set_field(RowKind row, std::string text);  // a typed or pasted change
    void activate(Control control);                 // a click, or Space on the focused control
    void press_enter();                             // Install
    void press_escape();                            // Exit
    void request_close();                           // the close box
    void move_focus(bool backwards);                // TAB, Shift+TAB
    void focus(Control control);                    // a click on a control that takes the focus
    void handle(InstallEvent event);
    // The question asked inside the window: its answer, or the next button for TAB and the
    // arrow keys.
    void answer_question(BoxAnswer answer);
    void move_question_selection(bool backwards);

    // What is shown.
    const FolderRowState& row(RowKind row) const { return rows_[static_cast<int>(row)]; }
    bool enabled(Control control) const;
    Control focused() const { return focus_; }
    bool row_focused(RowKind row) const;
    bool skip_intro() const { return skip_intro_; }
    bool installing() const { return installing_; }
    bool set_up() const { return set_up_; }
    const std::string& status() const { return status_; }
    StatusKind status_kind() const { return status_kind_; }
    Control primary() const;
    // The window is to close: Exit, the close box or a started game.
    bool closed() const { return closed_; }
    const std::string& setup_dir() const { return setup_dir_; }
    // The question asked inside the window, or null.
    const WindowQuestion* question() const { return question_ ? &*question_ : nullptr; }

private:
    void set_status(std::string text, StatusKind kind);
    void refresh_folder_status();
    void set_locked(bool locked);
    // Asks with a message box, or inside the window when no box can be shown; `then` gets
    // the answer (at once for a box).
    void ask(BoxKind kind, std::string text, std::function<void(BoxAnswer)> then = {});
    void start_install();
    void ask_copy_saves(InstallRequest request);
    void launch_install(InstallRequest request);
    void end_install(bool ok, const std::string& text);
    void play_game();
    void pick_folder(RowKind row);
    void close_unless_installing();

    std::string setup_dir_;
    WindowServices services_;
    std::array<FolderRowState, kRowCount> rows_;
    bool installing_ = false;
    bool locked_ = false;
    bool install_enabled_ = false;
    bool play_enabled_ = false;
    bool set_up_ = false;
    bool skip_intro_ = true;
    bool closed_ = false;
    std::string status_;
    StatusKind status_kind_ = StatusKind::Normal;
    Control focus_ = Control::GameEdit;
    std::optional<WindowQuestion> question_;
    std::function<void(BoxAnswer)> question_then_;
};

} // namespace setup::window
