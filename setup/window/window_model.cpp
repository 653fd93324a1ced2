/*
 * Holds the state behind the setup window and decides what keys, clicks and install events do to
 * it, without drawing anything. An install goes through start_install, ask_copy_saves and
 * launch_install in that order, with a question between them where one is needed; the worker then
 * posts events, which handle and end_install turn back into model state. Questions go through ask,
 * which either gets the answer from a message box at once or keeps the question in question_ until
 * answer_question. INSTALL's state depends on installing_, so refresh_folder_status has to run
 * after each change of that flag.
 */
#include "setup/window/window_model.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "setup/cli/command_line.h"
#include "setup/core/desktop_shortcut.h"
#include "setup/core/files.h"
#include "setup/core/paths.h"
#include "setup/core/setup_error.h"
#include "setup/core/state_files.h"
#include "setup/core/version_check.h"
#include "setup/install/install_pipeline.h"
#include "setup/window/folder_rows.h"

namespace setup::window {

namespace {

// These values index rows_, and code that uses rows_[0], rows_[1] and rows_[2] directly relies on
// the same order.
constexpr RowKind kRows[kRowCount] = {RowKind::Game, RowKind::Update, RowKind::Save};

// The worker: runs the install and posts its report and its end. Every failure ends in a
// posted end, so the window never stays in the installing state.
void install_worker(const InstallRequest& request, const std::function<void(InstallEvent)>& post) {
    using Kind = InstallEvent::Kind;
    try {
        const LineCallback report = [&](const std::string& line) { post({Kind::Line, line}); };
        // The text of a success is what run_install returns; end_install later hands it to
        // create_shortcut.
        post({Kind::Succeeded, run_install(request, report)});
    } catch (const Error& error) {
        post({Kind::Failed, error.message});
    } catch (const std::exception& error) {
        post({Kind::Failed, std::string{"Setup stopped: "} + error.what()});
    } catch (...) {
        post({Kind::Failed, "Setup stopped by an unexpected failure."});
    }
}

} // namespace

// The shapes are static, so the returned reference stays valid. Both defaults of the
// install-anyway question are Cancel, so pressing Enter straight away doesn't install over a
// version warning.
const BoxShape& box_shape(BoxKind kind) {
    static const BoxShape kInstallAnyway{
        {{BoxAnswer::Ok, "OK"}, {BoxAnswer::Cancel, "Cancel"}}, BoxAnswer::Cancel, BoxAnswer::Cancel};
    static const BoxShape kCopySaves{{{BoxAnswer::Yes, "Yes"}, {BoxAnswer::No, "No"}, {BoxAnswer::Cancel, "Cancel"}},
                                     BoxAnswer::Yes, BoxAnswer::Cancel};
    static const BoxShape kAddShortcut{{{BoxAnswer::Yes, "Yes"}, {BoxAnswer::No, "No"}}, BoxAnswer::Yes,
                                       BoxAnswer::No};
    static const BoxShape kError{{{BoxAnswer::Ok, "OK"}}, BoxAnswer::Ok, BoxAnswer::Ok};
    switch (kind) {
    case BoxKind::InstallAnyway:
        return kInstallAnyway;
    case BoxKind::CopySaves:
        return kCopySaves;
    case BoxKind::AddShortcut:
        return kAddShortcut;
    case BoxKind::Error:
        break;
    }
    return kError;
}

// A refused thread shows up as std::system_error and becomes false. Nothing joins the detached
// thread, so `work` has to own what it uses; an exception leaving it would end the program, as the
// catch here covers only the start.
bool start_detached_thread(std::function<void()> work) {
    try {
        std::thread{std::move(work)}.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

WindowModel::WindowModel(std::string setup_dir, WindowServices services)
    : setup_dir_(std::move(setup_dir)), services_(std::move(services)) {}

void WindowModel::open() {
    std::optional<SavedPaths> paths;
    try {
        paths = read_paths_ini(setup_dir_);
    } catch (const Error&) {
        // A failed read counts as no saved paths, so the window still opens, with the default save
        // folder.
        paths.reset();
    }
    std::string save = paths ? paths->save : join_path(setup_dir_, "save");
    if (paths) {
        rows_[0].text = paths->game;
        rows_[1].text = paths->update;
    }
    rows_[2].text = save;
    skip_intro_ = read_skip_intro(setup_dir_, save);
    set_up_ = is_set_up(setup_dir_);
    if (set_up_) {
        set_status("The game is set up. Press Play Game, or change the folders and press Install.",
                   StatusKind::Normal);
    } else if (paths) {
        set_status("This version isn't set up yet. Press Install.", StatusKind::Normal);
    } else {
        set_status("Choose your game dump (and its update if you have it), then press Install.",
                   StatusKind::Normal);
    }
    installing_ = false;
    set_locked(false);
    play_enabled_ = set_up_;
    refresh_folder_status();
    focus_ = Control::GameEdit;
}

void WindowModel::set_status(std::string text, StatusKind kind) {
    status_ = std::move(text);
    status_kind_ = kind;
    if (services_.on_status) {
        services_.on_status(status_, status_kind_);
    }
}

// Goes on after a bad row so that each one gets its own status; a single bad row is enough to
// disable INSTALL. play_enabled_ isn't updated here but in open and where an install begins or
// ends.
void WindowModel::refresh_folder_status() {
    bool all_ok = true;
    for (RowKind kind : kRows) {
        FolderRowState& state = rows_[static_cast<int>(kind)];
        RowStatus status = row_status(kind, read_field_text(state.text));
        state.status = std::move(status.text);
        state.ok = status.ok;
        all_ok = all_ok && state.ok;
    }
    install_enabled_ = !installing_ && all_ok;
    // The primary button follows whether the folder is set up.
    set_up_ = is_set_up(setup_dir_);
}

void WindowModel::set_locked(bool locked) {
    locked_ = locked;
}

bool WindowModel::enabled(Control control) const {
    // A question asked inside the window takes all input until it is answered.
    if (question_) {
        return false;
    }
    // While an install runs, locked_, play_enabled_ and install_enabled_ together leave no control
    // enabled.
    switch (control) {
    case Control::Install:
        return install_enabled_;
    case Control::PlayGame:
        return play_enabled_;
    default:
        return !locked_;
    }
}

bool WindowModel::row_focused(RowKind row) const {
    return focus_ == edit_of(row) || focus_ == browse_of(row);
}

Control WindowModel::primary() const {
    return primary_button(set_up_, install_enabled_);
}

void WindowModel::set_field(RowKind row, std::string text) {
    rows_[static_cast<int>(row)].text = std::move(text);
    refresh_folder_status();
}

void WindowModel::activate(Control control) {
    if (!enabled(control)) {
        return;
    }
    RowKind row{};
    if (row_of(control, row)) {
        if (control == browse_of(row)) {
            pick_folder(row);
        }
        return;
    }
    switch (control) {
    case Control::SkipIntro:
        skip_intro_ = !skip_intro_;
        break;
    case Control::PlayGame:
        play_game();
        break;
    case Control::Install:
        start_install();
        break;
    case Control::Exit:
        close_unless_installing();
        break;
    default:
        break;
    }
}

// With no question open, Enter starts the install whichever control has the focus; start_install
// makes its own checks, since this path skips enabled.
void WindowModel::press_enter() {
    if (question_) {
        answer_question(box_shape(question_->kind).buttons[question_->selected].answer);
        return;
    }
    start_install();
}

void WindowModel::press_escape() {
    if (question_) {
        answer_question(box_shape(question_->kind).escape);
        return;
    }
    close_unless_installing();
}

void WindowModel::request_close() {
    if (question_) {
        answer_question(box_shape(question_->kind).escape);
        return;
    }
    close_unless_installing();
}

// A request to close during an install is dropped, not remembered, so it has to be made again once
// the install ends.
void WindowModel::close_unless_installing() {
    if (!installing_) {
        closed_ = true;
    }
}

void WindowModel::move_focus(bool backwards) {
    if (question_) {
        move_question_selection(backwards);
        return;
    }
    Control next = focus_;
    // The last step comes back to the starting control, so with nothing enabled the loop ends and
    // the focus stays.
    for (int i = 0; i < kControlCount; ++i) {
        next = next_control(next, backwards);
        if (enabled(next)) {
            focus_ = next;
            return;
        }
    }
}

void WindowModel::focus(Control control) {
    if (enabled(control)) {
        focus_ = control;
    }
}

// The callback may run before ask returns, when a box was shown, or later from answer_question.
// Callers therefore finish their own state changes first and let the callback capture copies of
// the data it needs.
void WindowModel::ask(BoxKind kind, std::string text, std::function<void(BoxAnswer)> then) {
    const BoxAnswer answer = services_.show_box ? services_.show_box(kind, text) : BoxAnswer::NotShown;
    if (answer != BoxAnswer::NotShown) {
        if (then) {
            then(answer);
        }
        return;
    }
    // No box could be shown: a failure to show one is no answer, so the window asks itself.
    const BoxShape& shape = box_shape(kind);
    size_t selected = 0;
    for (size_t i = 0; i < shape.buttons.size(); ++i) {
        selected = shape.buttons[i].answer == shape.enter ? i : selected;
    }
    question_ = WindowQuestion{kind, std::move(text), selected};
    question_then_ = std::move(then);
}

void WindowModel::answer_question(BoxAnswer answer) {
    if (!question_) {
        return;
    }
    // The question is cleared before the callback runs, because the callback may ask the next one:
    // OK to install anyway can lead straight to the copy-saves question, which a later reset would
    // wipe out. It also lets focus work inside the callback, as no control is enabled while
    // question_ is set.
    question_.reset();
    std::function<void(BoxAnswer)> then = std::move(question_then_);
    question_then_ = {};
    if (then) {
        then(answer);
    }
}

void WindowModel::move_question_selection(bool backwards) {
    if (!question_) {
        return;
    }
    const size_t count = box_shape(question_->kind).buttons.size();
    // Stepping back adds count - 1, as the index is unsigned: with three buttons, 0 goes to (0 +
    // 2) % 3 = 2, and a single button stays at 0.
    question_->selected = (question_->selected + (backwards ? count - 1 : 1)) % count;
}

void WindowModel::start_install() {
    if (installing_ || !install_enabled_ || question_) {
        return;
    }
    InstallRequest request;
    request.setup_dir = setup_dir_;
    request.game = read_field_text(rows_[0].text);
    request.update = read_field_text(rows_[1].text);
    request.save = read_field_text(rows_[2].text);
    request.skip_intro = skip_intro_;

    const std::string warnings = version_warnings(request.game, request.update);
    if (warnings.empty()) {
        ask_copy_saves(std::move(request));
        return;
    }
    ask(BoxKind::InstallAnyway, warnings + "\n\nInstall anyway?", [this, request](BoxAnswer answer) {
        if (answer == BoxAnswer::Ok) {
            ask_copy_saves(request);
        }
    });
}

void WindowModel::ask_copy_saves(InstallRequest request) {
    std::optional<std::string> old;
    try {
        old = copy_saves_source(setup_dir_, request.save);
    } catch (const Error& error) {
        ask(BoxKind::Error, error.message);
        return;
    }
    if (!old) {
        launch_install(std::move(request));
        return;
    }
    ask(BoxKind::CopySaves, "Copy your saves to the new save folder?\n\nFrom: " + *old + "\nTo: " + rows_[2].text,
        [this, request, from = *old](BoxAnswer answer) mutable {
            if (answer == BoxAnswer::Yes) {
                request.copy_from = from;
                request.copy_saves = true;
            } else if (answer != BoxAnswer::No) {
                // Cancel gives up the whole install, while No goes on without copying. Nothing has
                // to be undone, as installing_ and the lock are set only in launch_install.
                return;
            }
            launch_install(std::move(request));
        });
}

void WindowModel::launch_install(InstallRequest request) {
    const std::string old_status = status_;
    const StatusKind old_kind = status_kind_;
    set_status("Installing...", StatusKind::Normal);
    // Set before the thread starts, as end_install ignores an end that arrives while installing_
    // is false, and before the refresh, which reads it.
    installing_ = true;
    set_locked(true);
    play_enabled_ = false;
    refresh_folder_status();

    // The worker gets its own copy of post and takes over the request, so install_worker needs no
    // model members on its thread.
    std::function<void(InstallEvent)> post = services_.post;
    const bool started = services_.start_thread(
        [request = std::move(request), post = std::move(post)] { install_worker(request, post); });
    // Without a worker no event will come to end the installing state, so it is undone here, and
    // the old status returns before the error is asked.
    if (!started) {
        installing_ = false;
        set_locked(false);
        play_enabled_ = is_set_up(setup_dir_);
        refresh_folder_status();
        set_status(old_status, old_kind);
        ask(BoxKind::Error,
            "The install could not be started: the system refused a new thread.\n"
            "Close other programs and press Install again.");
    }
}

void WindowModel::handle(InstallEvent event) {
    switch (event.kind) {
    case InstallEvent::Kind::Line:
        set_status(std::move(event.text), StatusKind::Normal);
        break;
    case InstallEvent::Kind::Succeeded:
    case InstallEvent::Kind::Failed:
        end_install(event.kind == InstallEvent::Kind::Succeeded, event.text);
        break;
    }
}

void WindowModel::end_install(bool ok, const std::string& text) {
    // A second end, or one with no install running, changes nothing.
    if (!installing_) {
        return;
    }
    installing_ = false;
    set_locked(false);
    // Read from the folder and not from `ok`, so PLAY GAME can be enabled even after a failed
    // install.
    play_enabled_ = is_set_up(setup_dir_);
    refresh_folder_status();
    if (!ok) {
        set_status("Install failed. Check the folders and press Install again.", StatusKind::Error);
        ask(BoxKind::Error, text);
        return;
    }
    set_status("Done. Press Play Game to start.", StatusKind::Normal);
    // The answer may come after `text` is gone, as it is only a reference, so the callback keeps a
    // copy.
    ask(BoxKind::AddShortcut, "Done!\n\nAdd a shortcut to the game on your desktop?",
        [this, runtime = text](BoxAnswer answer) {
            if (answer == BoxAnswer::Yes) {
                try {
                    create_shortcut(runtime, join_path(desktop_folder(), kShortcutFileName));
                    set_status("Done, with a desktop shortcut. Press Play Game to start.", StatusKind::Normal);
                } catch (const Error& error) {
                    // The focus waits for this error's own answer: if the error is asked inside
                    // the window, focus would refuse until then.
                    ask(BoxKind::Error, error.message, [this](BoxAnswer) { focus(Control::PlayGame); });
                    return;
                }
            }
            focus(Control::PlayGame);
        });
}

void WindowModel::play_game() {
    const std::string program = join_path(setup_dir_, kRuntimeProgramName);
    // The window closes only when the start is reported as successful; otherwise it stays open
    // with the error.
    if (services_.start_game(program, setup_dir_)) {
        closed_ = true;
        return;
    }
    ask(BoxKind::Error, "Cannot start " + program);
}

void WindowModel::pick_folder(RowKind row) {
    const std::string text = read_field_text(rows_[static_cast<int>(row)].text);
    // Stays empty when the field doesn't lead to an existing folder. If the picker returns
    // nothing, the row keeps its text.
    std::string start;
    if (!text.empty() && is_folder(dump_folder_of(text))) {
        start = dump_folder_of(text);
    }
    if (const std::optional<std::string> chosen = services_.pick_folder(picker_title(row), start)) {
        set_field(row, *chosen);
    }
}

} // namespace setup::window
