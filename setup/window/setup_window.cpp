/*
 * Shows the setup window with SDL2 and Dear ImGui. The WindowModel holds what the window shows and
 * decides what input does: handle_event and submit_widgets turn keys, clicks and typing into calls
 * on it, and the paint functions draw from it. By default, install events arrive as SDL events
 * carrying a heap copy that handle_event frees. open builds the parts in the order they depend on
 * each other and the destructor takes them down in reverse. pump handles the waiting events and
 * then draws one frame, and run repeats that until the model is closed.
 */
#include "setup/window/setup_window.h"

#include <array>
#include <cfloat>
#include <chrono>
#include <optional>
#include <vector>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "common/embedded_fonts.h"
#include "setup/window/desktop_actions.h"
#include "setup/window/font_metrics.h"
#include "setup/window/window_paint.h"

namespace setup::window {

namespace {

// The event type that carries install events to the window's thread; registered once.
uint32_t install_event_type() {
    // The static makes the registration happen once, even if two threads ask at the same moment.
    static const uint32_t type = SDL_RegisterEvents(1);
    return type;
}

// Hands the event to the window's thread as a heap copy the window frees; never waits.
// When the queue refuses it (full or gone), the copy is freed here.
void post_install_event(InstallEvent event) {
    SDL_Event sdl{};
    sdl.type = install_event_type();
    auto* payload = new InstallEvent(std::move(event));
    sdl.user.data1 = payload;
    // Only a result of 1 means the queue took the event, and with it the payload. 0 (filtered out)
    // and negative values (an error) leave it here.
    if (SDL_PushEvent(&sdl) != 1) {
        delete payload;
    }
}

// NotShown when SDL cannot put a box on this desktop (no X core fonts, no dialog helper):
// that is no answer of the user's, and the window then asks inside itself.
BoxAnswer show_sdl_box(SDL_Window* parent, BoxKind kind, const std::string& text) {
    const BoxShape& shape = box_shape(kind);
    // SDL2 has no question icon.
    const Uint32 icon = kind == BoxKind::InstallAnyway ? SDL_MESSAGEBOX_WARNING
                        : kind == BoxKind::Error       ? SDL_MESSAGEBOX_ERROR
                                                       : SDL_MESSAGEBOX_INFORMATION;
    // Each button's id is its answer; the flags mark what ENTER and ESC choose.
    std::vector<SDL_MessageBoxButtonData> buttons;
    // An answer that is both the ENTER and the ESC choice gets both flags.
    for (const BoxButton& button : shape.buttons) {
        Uint32 flags = 0;
        flags |= button.answer == shape.enter ? SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT : 0;
        flags |= button.answer == shape.escape ? SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT : 0;
        buttons.push_back({flags, static_cast<int>(button.answer), button.caption});
    }
    // The structure only points at the text and at `buttons`. That is enough because
    // SDL_ShowMessageBox returns only after the box is gone. The order flag keeps the buttons as
    // the shape lists them.
    const SDL_MessageBoxData data{icon | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT,
                                  parent,
                                  kWindowTitle,
                                  text.c_str(),
                                  static_cast<int>(buttons.size()),
                                  buttons.data(),
                                  nullptr};
    int chosen = -1;
    if (SDL_ShowMessageBox(&data, &chosen) != 0) {
        return BoxAnswer::NotShown;
    }
    // Closed without a button: the box's dismissal.
    return chosen < 0 ? shape.escape : static_cast<BoxAnswer>(chosen);
}

// The characters the window's fonts carry: Latin, Greek and Cyrillic for paths, general
// punctuation, and the replacement character.
constexpr ImWchar kTextRanges[] = {0x0020, 0x024f, 0x0370, 0x03ff, 0x0400, 0x052f,
                                   0x2000, 0x206f, 0xfffd, 0xfffd, 0};
// Pairs of first and last character, ended by 0. ImGui keeps the pointer until the atlas is built,
// so the table must not be a local one. Fonts built with it have no glyphs beyond printable ASCII.
constexpr ImWchar kTitleRanges[] = {0x0020, 0x007e, 0};

ImFont* add_font(ImFontAtlas& atlas, std::span<const unsigned char> ttf, int em_units, int dpi,
                 const ImWchar* ranges) {
    ImFontConfig config;
    // The bytes belong to the program's embedded fonts. If the atlas owned them, it would try to
    // free them when it is destroyed.
    config.FontDataOwnedByAtlas = false;
    const float em = static_cast<float>(scaled(em_units, dpi));
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()), static_cast<int>(ttf.size()),
                                      line_height_for_em(ttf, em), &config, ranges);
}

// `row` is looked at only after row_of has accepted the control.
bool is_edit(Control control) {
    RowKind row{};
    return row_of(control, row) && control == edit_of(row);
}

// ImGui does not show text from ## on but still derives the widget's id from it. submit_widgets
// computes the ids from these same strings, so both uses must go through this function.
const char* edit_label(RowKind row) {
    constexpr const char* kLabels[kRowCount] = {"##game", "##update", "##save"};
    return kLabels[static_cast<int>(row)];
}

} // namespace

struct SetupWindow::Impl {
    SDL_Renderer* renderer = nullptr;
    ImGuiContext* imgui = nullptr;
    // Set once both ImGui backends are running, so the destructor does not shut down backends that
    // were never started.
    bool backends = false;
    WindowFonts fonts;
    // What each edit field is working on. The model's text is the one that counts: a field that is
    // not being edited copies it in every frame.
    std::array<std::string, kRowCount> buffers;
    std::array<ImGuiID, kRowCount> edit_ids{};
    // The mouse as the window's events tell it. The SDL backend reads the pointer's global
    // state instead, which events from the queue alone never change and which it ignores
    // while the window lacks the keyboard focus.
    ImVec2 mouse{-FLT_MAX, -FLT_MAX};
    std::array<bool, 3> mouse_down{};
    std::array<bool, 3> mouse_pressed{};  // went down since the last frame

    void track_mouse(const SDL_Event& event) {
        switch (event.type) {
        case SDL_MOUSEMOTION:
            mouse = {static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)};
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            mouse = {static_cast<float>(event.button.x), static_cast<float>(event.button.y)};
            // ImGui numbers the buttons left, right, middle, while SDL counts left, middle, right.
            // Further buttons give -1 and are ignored.
            const int button = event.button.button == SDL_BUTTON_LEFT    ? 0
                               : event.button.button == SDL_BUTTON_RIGHT ? 1
                               : event.button.button == SDL_BUTTON_MIDDLE ? 2
                                                                          : -1;
            if (button >= 0) {
                const bool down = event.type == SDL_MOUSEBUTTONDOWN;
                mouse_down[button] = down;
                // A press and its release can both arrive before the next frame. mouse_down is
                // false again by then, so this memory of the press is what keeps a quick click
                // from being lost.
                mouse_pressed[button] = mouse_pressed[button] || down;
            }
            break;
        }
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
                // ImGui reads this position as "no mouse", which ends any hover when the pointer
                // leaves.
                mouse = {-FLT_MAX, -FLT_MAX};
            }
            break;
        default:
            break;
        }
    }

    // Must run after the SDL backend's new-frame call, which writes its own idea of the mouse, and
    // before ImGui::NewFrame, which reads it.
    void apply_mouse() {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse;
        for (size_t i = 0; i < mouse_down.size(); ++i) {
            // After a quick click this frame sees the button down and the next one sees it up,
            // which ImGui takes as a full click.
            io.MouseDown[i] = mouse_down[i] || mouse_pressed[i];
            mouse_pressed[i] = false;
        }
    }
};

// A failure part-way returns nullptr, and the unique_ptr then destroys the half-built window. The
// destructor therefore tests each part before releasing it, and a new resource needs the same
// care.
std::unique_ptr<SetupWindow> SetupWindow::open(std::string setup_dir, WindowServices services,
                                               const WindowOptions& options, std::string& error) {
    // On failure no SetupWindow may exist yet, since its destructor ends the video subsystem and
    // that call must match a successful start.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = std::string{"cannot open a window: "} + SDL_GetError();
        return nullptr;
    }
    std::unique_ptr<SetupWindow> window{new SetupWindow};
    window->impl_ = std::make_unique<Impl>();
    // Registered before the model can start any work that posts an event.
    install_event_type();
    // A DPI given in the options wins. Otherwise the first display's horizontal value is used, and
    // kUnitDpi when SDL cannot tell.
    if (options.dpi > 0) {
        window->dpi_ = options.dpi;
    } else {
        float diagonal = 0, horizontal = 0, vertical = 0;
        window->dpi_ = SDL_GetDisplayDPI(0, &diagonal, &horizontal, &vertical) == 0 ? layout_dpi(horizontal)
                                                                                      : kUnitDpi;
    }
    const Rect client = scaled(kClientUnits, window->dpi_);
    window->window_ = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       client.width(), client.height(), SDL_WINDOW_HIDDEN);
    if (window->window_ == nullptr) {
        error = std::string{"cannot open a window: "} + SDL_GetError();
        return nullptr;
    }
    Impl& impl = *window->impl_;
    impl.renderer = SDL_CreateRenderer(window->window_, -1, 0);
    if (impl.renderer == nullptr) {
        error = std::string{"cannot draw in the window: "} + SDL_GetError();
        return nullptr;
    }

    // The box's lambda captures the plain SDL pointer, so it must not be called once the window is
    // destroyed. Each service is filled in only when the caller left it empty, so single ones can
    // be replaced.
    SDL_Window* sdl_window = window->window_;
    if (!services.show_box) {
        services.show_box = [sdl_window](BoxKind kind, const std::string& text) {
            return show_sdl_box(sdl_window, kind, text);
        };
    }
    if (!services.start_thread) {
        services.start_thread = start_detached_thread;
    }
    if (!services.post) {
        services.post = post_install_event;
    }
    if (!services.start_game) {
        services.start_game = [](const std::string& program, const std::string& folder) {
            return start_game_process(program, folder) > 0;
        };
    }
    if (!services.pick_folder) {
        services.pick_folder = pick_folder_with_picker;
    }

    IMGUI_CHECKVERSION();
    impl.imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(impl.imgui);
    ImGuiIO& io = ImGui::GetIO();
    // Without these two nulls ImGui would keep its own settings and log files in the current
    // folder.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGuiStyle& style = ImGui::GetStyle();
    // Crisp edges: every shape of the window lies on whole pixels.
    style.AntiAliasedLines = false;
    style.AntiAliasedLinesUseTex = false;
    style.AntiAliasedFill = false;
    // ImGui would otherwise fade disabled items by itself; here submit_widgets picks the grey for
    // disabled text.
    style.DisabledAlpha = 1.0f;
    style.WindowPadding = {0, 0};
    style.WindowBorderSize = 0;
    style.FrameBorderSize = 0;
    style.FrameRounding = 0;
    style.ItemSpacing = {0, 0};
    // The fields' own backgrounds are fully transparent, so what paint_window drew beneath them
    // stays visible.
    style.Colors[ImGuiCol_FrameBg] = {0, 0, 0, 0};
    style.Colors[ImGuiCol_FrameBgHovered] = {0, 0, 0, 0};
    style.Colors[ImGuiCol_FrameBgActive] = {0, 0, 0, 0};
    style.Colors[ImGuiCol_Text] = {1, 1, 1, 1};
    style.Colors[ImGuiCol_TextSelectedBg] = {0.86f, 0.06f, 0.06f, 0.6f};
    // The atlas belongs to the context made above, and the sizes depend on dpi_, so both must be
    // set by now.
    window->build_fonts();
    ImGui_ImplSDL2_InitForSDLRenderer(window->window_);
    ImGui_ImplSDLRenderer_Init(impl.renderer);
    impl.backends = true;

    // The services are moved away here, so every default has to be filled in above this line.
    window->model_ = std::make_unique<WindowModel>(std::move(setup_dir), std::move(services));
    window->model_->open();
    // The window was created hidden and appears only once the model is open. A frame is drawn at
    // once, so it does not stay blank until the first pump.
    SDL_ShowWindow(window->window_);
    window->draw_frame();
    SDL_RenderPresent(impl.renderer);
    return window;
}

// Order matters: the backends need the context and the renderer, and the renderer needs the
// window.
SetupWindow::~SetupWindow() {
    if (impl_) {
        if (impl_->imgui != nullptr) {
            ImGui::SetCurrentContext(impl_->imgui);
            if (impl_->backends) {
                ImGui_ImplSDLRenderer_Shutdown();
                ImGui_ImplSDL2_Shutdown();
            }
            ImGui::DestroyContext(impl_->imgui);
        }
        if (impl_->renderer != nullptr) {
            SDL_DestroyRenderer(impl_->renderer);
        }
    }
    if (window_ != nullptr) {
        SDL_DestroyWindow(window_);
    }
    // Events still queued own their strings.
    SDL_Event event;
    // Using the type as both ends of the range takes out install events alone. This comes before
    // the video subsystem ends, because the event queue may go with it and the payloads could no
    // longer be reached.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, install_event_type(), install_event_type()) == 1) {
        delete static_cast<InstallEvent*>(event.user.data1);
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

uint32_t SetupWindow::window_id() const {
    return SDL_GetWindowID(window_);
}

void SetupWindow::build_fonts() {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const std::span<const unsigned char> bold = Common::Fonts::RobotoCondensedBold();
    const std::span<const unsigned char> light = Common::Fonts::RobotoCondensedLight();
    // The text font first: the edit fields draw with the atlas's first font.
    impl_->fonts.text = add_font(atlas, bold, 16, dpi_, kTextRanges);
    impl_->fonts.label = add_font(atlas, bold, 20, dpi_, kTextRanges);
    impl_->fonts.title = add_font(atlas, bold, 46, dpi_, kTitleRanges);
    impl_->fonts.footer = add_font(atlas, light, 16, dpi_, kTitleRanges);
    atlas.Build();
}

// Keys the model handles return early and never reach ImGui, so Tab, Enter and Escape do not also
// act inside a text field. The rest goes on to track_mouse and the SDL backend.
void SetupWindow::handle_event(const void* raw) {
    const SDL_Event& event = *static_cast<const SDL_Event*>(raw);
    WindowModel& model = *model_;
    if (event.type == install_event_type()) {
        // Takes ownership at once, so the payload is freed even if the model throws.
        std::unique_ptr<InstallEvent> payload{static_cast<InstallEvent*>(event.user.data1)};
        model.handle(std::move(*payload));
        return;
    }
    switch (event.type) {
    case SDL_QUIT:
        model.request_close();
        return;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
            model.request_close();
            return;
        }
        break;
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_TAB:
            model.move_focus((event.key.keysym.mod & KMOD_SHIFT) != 0);
            return;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            model.press_enter();
            return;
        case SDLK_ESCAPE:
            model.press_escape();
            return;
        case SDLK_LEFT:
        case SDLK_RIGHT:
            // Without a question the arrows fall through to ImGui and move the caret in the edit
            // field.
            if (model.question() != nullptr) {
                model.move_question_selection(event.key.keysym.sym == SDLK_LEFT);
                return;
            }
            break;
        case SDLK_SPACE:
            // In an edit field the space bar types a space; on any other control it acts like a
            // click.
            if (!is_edit(model.focused())) {
                model.activate(model.focused());
                return;
            }
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    impl_->track_mouse(event);
    ImGui_ImplSDL2_ProcessEvent(&event);
}

// One borderless ImGui window covers the whole client area. Invisible buttons supply the clicks
// while paint_control draws what is seen. The model can change during the pass, which is why
// focus, text and enabled state are read from it again for each control.
void SetupWindow::submit_widgets() {
    WindowModel& model = *model_;
    Impl& impl = *impl_;
    const Rect client = scaled(kClientUnits, dpi_);
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({static_cast<float>(client.width()), static_cast<float>(client.height())});
    // NoNav switches off ImGui's own keyboard navigation, which would compete with the focus kept
    // in the model. NoBackground lets the painted background show through.
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                                        ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("##setup", nullptr, kFlags);
    ImDrawList* list = ImGui::GetWindowDrawList();

    for (int i = 0; i < kRowCount; ++i) {
        // Ids depend on the enclosing ImGui window, so they can be computed only after Begin.
        impl.edit_ids[i] = ImGui::GetID(edit_label(static_cast<RowKind>(i)));
    }
    // The focus lives in the model: an edit field it does not name stops taking keys.
    // A field changed by the window itself (a picked folder) while it is being edited starts
    // its editing again, so that it shows the new text.
    const ImGuiID active = ImGui::GetActiveID();
    for (int i = 0; i < kRowCount; ++i) {
        const RowKind row = static_cast<RowKind>(i);
        if (active != 0 && active == impl.edit_ids[i] &&
            (model.focused() != edit_of(row) || model.row(row).text != impl.buffers[i])) {
            ImGui::ClearActiveID();
        }
    }

    const auto button = [&](Control control, const char* id) {
        const Rect r = control_rect(control, dpi_);
        // Under a question the controls are only drawn: even a disabled item would take the
        // pointer from the question's buttons above it.
        if (model.question() != nullptr) {
            paint_control(list, impl.fonts, model, control, false, dpi_);
            return;
        }
        ImGui::SetCursorScreenPos({static_cast<float>(r.left), static_cast<float>(r.top)});
        ImGui::BeginDisabled(!model.enabled(control));
        const bool clicked =
            ImGui::InvisibleButton(id, {static_cast<float>(r.width()), static_cast<float>(r.height())});
        // The pressed look goes away while the pointer is dragged off the held button, and letting
        // go there is no click.
        const bool pressed = ImGui::IsItemActive() && ImGui::IsItemHovered();
        // Focus moves when the button goes down; the action below waits for the release that makes
        // it a click.
        if (ImGui::IsItemActivated()) {
            model.focus(control);
        }
        ImGui::EndDisabled();
        paint_control(list, impl.fonts, model, control, pressed, dpi_);
        // Done last, so the disabled block is closed and the control is painted before the model
        // acts on the click.
        if (clicked) {
            model.activate(control);
        }
    };

    for (int i = 0; i < kRowCount; ++i) {
        const RowKind row = static_cast<RowKind>(i);
        const Control edit = edit_of(row);
        const bool enabled = model.enabled(edit);
        const Rect r = control_rect(edit, dpi_);
        std::string& buffer = impl.buffers[i];
        // Also true for a field whose editing was just ended above, so it takes the model's text
        // in the same frame and is then given the keyboard again below.
        if (ImGui::GetActiveID() != impl.edit_ids[i]) {
            buffer = model.row(row).text;
        }
        ImGui::SetCursorScreenPos({static_cast<float>(r.left), static_cast<float>(r.top)});
        ImGui::PushFont(impl.fonts.text);
        // Centres the text vertically: a field 40 pixels high with a 24 pixel font gets 8 above
        // and below. The lower limit of 0 covers a font taller than its field.
        const float pad = std::max(0.0f, (static_cast<float>(r.height()) - impl.fonts.text->FontSize) / 2.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0.0f, pad});
        ImGui::PushStyleColor(ImGuiCol_Text, enabled ? IM_COL32(255, 255, 255, 255) : IM_COL32(79, 79, 79, 255));
        ImGui::SetNextItemWidth(static_cast<float>(r.width()));
        ImGui::BeginDisabled(!enabled);
        // The request applies to the next widget, so it has to stay right before InputText. It is
        // made only while the field is not active, so that ongoing editing is not started afresh
        // every frame.
        if (enabled && model.focused() == edit && ImGui::GetActiveID() != impl.edit_ids[i]) {
            ImGui::SetKeyboardFocusHere();
        }
        // True only in a frame where the user changed the text, so the model is not told the same
        // text over and over.
        if (ImGui::InputText(edit_label(row), &buffer)) {
            model.set_field(row, buffer);
        }
        // Only a click moves the focus here: an activation the model asked for itself may land
        // a frame late, after the focus has moved on.
        if (ImGui::IsItemActivated() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            model.focus(edit);
        }
        ImGui::EndDisabled();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
        ImGui::PopFont();
        static constexpr const char* kBrowseIds[kRowCount] = {"##browse-game", "##browse-update", "##browse-save"};
        button(browse_of(row), kBrowseIds[i]);
    }
    button(Control::SkipIntro, "##skip-intro");
    button(Control::PlayGame, "##play");
    button(Control::Install, "##install");
    button(Control::Exit, "##exit");

    // A question asked inside the window lies over everything and takes the clicks.
    if (const WindowQuestion* question = model.question()) {
        const std::vector<BoxButton>& buttons = box_shape(question->kind).buttons;
        const int count = static_cast<int>(buttons.size());
        int pressed = -1;
        std::optional<BoxAnswer> clicked;
        for (int i = 0; i < count; ++i) {
            const Rect r = question_button_rect(i, count, dpi_);
            ImGui::SetCursorScreenPos({static_cast<float>(r.left), static_cast<float>(r.top)});
            // The buttons share one label, and the pushed index is what gives each its own id.
            ImGui::PushID(i);
            if (ImGui::InvisibleButton("##question",
                                       {static_cast<float>(r.width()), static_cast<float>(r.height())})) {
                clicked = buttons[static_cast<size_t>(i)].answer;
            }
            pressed = ImGui::IsItemActive() && ImGui::IsItemHovered() ? i : pressed;
            ImGui::PopID();
        }
        // The foreground list is drawn after all ImGui windows, so the question covers the
        // controls.
        paint_question(ImGui::GetForegroundDrawList(), impl.fonts, *question, pressed, dpi_);
        // Answered after the loop and the painting, because the answer may end the question that
        // `question` points to.
        if (clicked) {
            model.answer_question(*clicked);
        }
    }
    ImGui::End();
}

// Leaves presenting to the caller, so that read_frame can fetch the pixels first. paint_window
// uses the background list, which lies beneath the widgets submitted after it.
void SetupWindow::draw_frame() {
    ImGui::SetCurrentContext(impl_->imgui);
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    impl_->apply_mouse();
    ImGui::NewFrame();
    paint_window(ImGui::GetBackgroundDrawList(), impl_->fonts, *model_, dpi_);
    submit_widgets();
    ImGui::Render();
    SDL_SetRenderDrawColor(impl_->renderer, 0, 0, 0, 255);
    SDL_RenderClear(impl_->renderer);
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
}

void SetupWindow::pump(int wait_ms) {
    ImGui::SetCurrentContext(impl_->imgui);
    SDL_Event event;
    // Only the first event is waited for; the others already queued are taken without waiting, so
    // a burst of mouse moves costs one frame. When the time runs out, a frame is drawn all the
    // same.
    if (SDL_WaitEventTimeout(&event, wait_ms) == 1) {
        handle_event(&event);
        // Stops as soon as the model closes. Install events still queued then are freed by the
        // destructor.
        while (!model_->closed() && SDL_PollEvent(&event) == 1) {
            handle_event(&event);
        }
    }
    if (model_->closed()) {
        return;
    }
    draw_frame();
    SDL_RenderPresent(impl_->renderer);
}

// `done` is asked before the clock, so a condition that already holds gives true even with a
// timeout of 0. The steady clock keeps the deadline right when the system time is changed.
bool SetupWindow::pump_until(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Waits of at most 50 ms let a condition that comes without an event be noticed soon. With
        // no events, a timeout of 120 ms is spent in waits of about 50, 50 and 20.
        pump(static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return true;
}

void SetupWindow::run() {
    // Half a second between frames while nothing happens keeps the caret blinking.
    while (!model_->closed()) {
        pump(500);
    }
}

std::vector<uint8_t> SetupWindow::read_frame(int& width, int& height) {
    draw_frame();
    SDL_GetRendererOutputSize(impl_->renderer, &width, &height);
    // Four bytes per pixel in rows without padding, so the row length passed below is width * 4:
    // 100 by 50 pixels take 20000 bytes.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    // Read before presenting, since the back buffer's content is not defined afterwards. A failed
    // read gives an empty vector, though width and height are already set.
    if (SDL_RenderReadPixels(impl_->renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), width * 4) != 0) {
        pixels.clear();
    }
    SDL_RenderPresent(impl_->renderer);
    return pixels;
}

// Empty services and options mean the real desktop actions and the display's own DPI. Only a
// window that failed to open gives 1, with the reason in `error`; the result of the install does
// not affect the code.
int run_setup_window(const std::string& setup_dir, std::string& error) {
    std::unique_ptr<SetupWindow> window = SetupWindow::open(setup_dir, {}, {}, error);
    if (!window) {
        return 1;
    }
    window->run();
    return 0;
}

} // namespace setup::window
