/*
 * Holds what the overlay has to show and the rules by which it changes over time. Setters record
 * progress, notices, prompts and choices, HasContent tells whether a frame is worth drawing, and
 * AdvanceWithoutDrawing carries out the timed steps without one. The mutex guards the prompts,
 * selections and texture lists, notice_mutex guards the notice, and counters and open flags are
 * atomics that can be polled without a lock. The splash state only moves forward: 0 none yet, 1
 * shown, 2 fading, 3 finished.
 */
#include "gpu/shim/overlay/overlay_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <SDL2/SDL.h>
#include <imgui.h>

#include "common/vblank_override.h"
#include "gpu/shim/overlay/overlay_renderer.h"

namespace Overlay {

namespace {

// A variable set to "0" still counts as set; only a missing or empty one does not.
bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

// Collects the clock, saving, the pad and the quit request as function objects, so that an
// OverlayState can also be built on an Environment with other functions.
Environment Environment::FromProcess() {
    Environment env;
    env.settings = &GetSettingsStore();
    // The steady clock never jumps when the system time is changed, so deadlines and fades
    // measured against it keep their length.
    env.now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    env.save_settings = [] { SaveDisplaySettingsLocked(); };
    env.refresh_hz = [] { return DisplayRefreshRateCached(); };
    // `which` is SDL's instance id and not a device index. A controller that is no longer open
    // gives a null pointer, which counts as not held.
    env.button_held = [](int32_t which, int32_t button) {
        SDL_GameController* controller = SDL_GameControllerFromInstanceID(which);
        return controller && SDL_GameControllerGetButton(
                                 controller, static_cast<SDL_GameControllerButton>(button)) != 0;
    };
    env.push_quit = [] {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    };
    const char* notes = std::getenv("DUSKREND_SHADER_NOTES");
    // Unlike EnvSet, this looks at the first character, so "0" keeps the notes off and "1" turns
    // them on.
    env.shader_notes = notes && notes[0] != '0';
    env.pad_record = EnvSet("DUSKREND_PAD_RECORD");
    env.vblank_hz_override =
        VblankOverrideInForce(ReadVblankOverride(std::getenv("DUSKREND_VBLANK_HZ")));
    return env;
}

OverlayState::OverlayState(Environment environment) : env(std::move(environment)) {}

bool OverlayState::Initialised() const {
    std::scoped_lock lock{mutex};
    return initialised;
}

void OverlayState::InitWithoutRendererForTesting() {
    std::scoped_lock lock{mutex};
    initialised = true;
}

// Answers whether any screen has something to draw, so its tests must follow the conditions in the
// drawing code. Each lock is released before the next is taken.
bool OverlayState::HasContent() {
    {
        std::scoped_lock lock{mutex};
        if (!initialised) {
            return false;
        }
    }
    const int64_t now = Now();
    const int32_t splash = splash_state.load();
    if (splash == 1 || splash == 2 || loading_visible.load() || warmup_total.load() != 0) {
        return true;
    }
    if (env.shader_notes) {
        const uint32_t total = prefetch_total.load();
        if (total != 0 && (prefetch_read.load() < total || now < prefetch_ready_until.load())) {
            return true;
        }
        if (compiles_left.load() != 0 || now < compiles_until.load()) {
            return true;
        }
    }
    {
        std::scoped_lock lock{mutex};
        if (text_prompt_open) {
            return true;
        }
    }
    // Released textures count as content although nothing is visible, so the answer stays true
    // until release_pending is cleared.
    if (choice_open.load() || release_pending.load()) {
        return true;
    }
    {
        std::scoped_lock lock{notice_mutex};
        if (now < notice_until) {
            return true;
        }
    }
    return menu_open.load() || exit_prompt_open.load();
}

// The flag is stored last, so a thread that sees the screen become visible also sees the counts
// that belong to it.
void OverlayState::SetLoadingScreen(bool visible, uint32_t done, uint32_t total) {
    loading_done.store(done);
    loading_total.store(total);
    loading_visible.store(visible);
}

bool OverlayState::IsSplashShown() const {
    return splash_state.load() == 1;
}

// Starts the splash's fade at the second counted picture in a row. A call with false starts the
// count again: true, false, true, true acts on the fourth call.
void OverlayState::NoteGamePicture(bool counts) {
    if (!counts) {
        game_pictures.store(0);
        return;
    }
    if (game_pictures.fetch_add(1) + 1 < 2) {
        return;
    }
    int32_t shown = 1;
    const int64_t now = Now();
    // The exchange succeeds only from state 1, so of this call and the timeout in AdvanceSplash
    // just one starts the fade and prints the line.
    if (splash_state.compare_exchange_strong(shown, 2)) {
        splash_fade_at.store(now);
        std::printf("Splash: %s after %.1f s\n", "game picture",
                    static_cast<double>(now - splash_shown_at.load()) / 1000.0);
        std::fflush(stdout);
    }
}

// Accepts one picture per run, as the state never returns to 0. The state is set last, after the
// picture and its start time are in place.
void OverlayState::SetSplashPicture(Picture picture) {
    std::scoped_lock lock{mutex};
    if (picture.Empty() || splash_state.load() != 0) {
        return;
    }
    splash_picture = std::move(picture);
    splash_shown_at.store(Now());
    splash_state.store(1);
}

void OverlayState::SetTextPrompt(bool open, std::string title, std::string text) {
    std::scoped_lock lock{mutex};
    text_prompt_open = open;
    text_prompt_title = std::move(title);
    text_prompt_text = std::move(text);
}

// Hands the texture over to release_list instead of freeing it, and clears the caller's pointer so
// it cannot be used or queued again. The mutex must be held.
void OverlayState::ReleaseTexture(Texture*& texture) {
    if (!texture) {
        return;
    }
    release_list.push_back(texture);
    texture = nullptr;
    release_pending.store(true);
}

// The result covers the whole release list, so it can be true because of an earlier entry even if
// this choice had no textures.
bool OverlayState::ReleaseChoicePictures() {
    for (Texture*& texture : choice_textures) {
        ReleaseTexture(texture);
    }
    choice_textures.clear();
    choice_pictures.clear();
    return !release_list.empty();
}

void OverlayState::BeginChoice(std::string title, std::vector<std::string> labels,
                               std::vector<Picture> row_pictures, int32_t initial,
                               std::string detail, Picture detail_picture) {
    std::scoped_lock lock{mutex};
    ReleaseChoicePictures();
    choice_pictures = std::move(row_pictures);
    // Makes picture i belong to row i: missing ones become empty and surplus ones are dropped.
    // With 3 labels the detail's picture then always lands at index 3. This must happen before the
    // labels are moved away below.
    choice_pictures.resize(labels.size());
    choice_detail = std::move(detail);
    if (!choice_detail.empty()) {
        choice_pictures.push_back(std::move(detail_picture));
    }
    choice_title = std::move(title);
    choice_labels = std::move(labels);
    // An index out of range falls back to the first row and not to the nearest: 5 with 3 labels
    // gives 0.
    choice_selection =
        initial >= 0 && initial < static_cast<int32_t>(choice_labels.size()) ? initial : 0;
    // The result is reset before the list opens, so that someone polling the open list does not
    // read the previous answer. -1 means undecided, -2 cancelled.
    choice_result.store(-1);
    choice_open.store(true);
}

int32_t OverlayState::ChoiceResult() const {
    return choice_result.load();
}

void OverlayState::CancelChoice() {
    std::scoped_lock lock{mutex};
    // A choice that is already closed keeps its result, so a late cancel cannot overwrite an
    // answer.
    if (!choice_open.load()) {
        return;
    }
    choice_result.store(-2);
    choice_open.store(false);
    ReleaseChoicePictures();
}

std::string OverlayState::ChoiceDetail() {
    std::scoped_lock lock{mutex};
    return choice_detail;
}

size_t OverlayState::ChoicePictureCount() {
    std::scoped_lock lock{mutex};
    return static_cast<size_t>(std::count_if(choice_pictures.begin(), choice_pictures.end(),
                                             [](const Picture& p) { return !p.Empty(); }));
}

bool OverlayState::IsModalOpen() const {
    {
        // The text prompt's flag is not atomic: read it under the lock rather than racily.
        std::scoped_lock lock{mutex};
        if (text_prompt_open) {
            return true;
        }
    }
    return choice_open.load() || menu_open.load() || exit_prompt_open.load();
}

// Opening an open menu changes nothing, so the selected row stays where the user left it.
void OverlayState::OpenMenuLocked() {
    if (!menu_open.load()) {
        menu.row = 0;
        menu_open.store(true);
    }
}

void OverlayState::OpenDisplaySettings() {
    std::scoped_lock lock{mutex};
    OpenMenuLocked();
}

void OverlayState::OpenDisplaySettingsAt(int32_t row) {
    std::scoped_lock lock{mutex};
    OpenMenuLocked();
    // Applies to an already open menu as well; a row of -3 becomes 0 and one beyond the end
    // becomes the last.
    menu.row = std::clamp(row, 0, kMenuRows - 1);
}

bool OverlayState::IsDisplaySettingsOpen() const {
    return menu_open.load();
}

void OverlayState::OpenExitPrompt() {
    std::scoped_lock lock{mutex};
    if (!exit_prompt_open.load()) {
        exit_selection = 0;
        exit_prompt_open.store(true);
    }
}

void OverlayState::SetWarmUpProgress(uint32_t done, uint32_t total) {
    warmup_done.store(done);
    warmup_total.store(total);
}

void OverlayState::SetPrefetchProgress(uint32_t read, uint32_t total) {
    prefetch_read.store(read);
    prefetch_total.store(total);
    // Each call with everything read sets the deadline anew, so the ready line stays for 2 seconds
    // after the last one. A total of 0 never shows it.
    if (total >= 1 && read >= total) {
        prefetch_ready_until.store(Now() + 2000);
    }
}

void OverlayState::NoteShaderCompiles(uint32_t left, uint32_t compiled, uint32_t waited) {
    const int64_t now = Now();
    // The counts start again only when nothing is left and the last summary has gone. Batches of 5
    // and 3 a second apart therefore add up to "Compiled 8 new shaders".
    if (compiles_left.load() == 0 && now > compiles_until.load()) {
        compiles_done.store(0);
        compiles_waited.store(0);
    }
    compiles_done.fetch_add(compiled);
    compiles_waited.fetch_add(waited);
    compiles_left.store(left);
    compiles_until.store(now + 2000);
}

// There is one notice at a time: a new one replaces the text and the deadline of the one before.
void OverlayState::ShowNotice(std::string text, int64_t duration_ms) {
    const int64_t now = Now();
    std::scoped_lock lock{notice_mutex};
    notice_text = std::move(text);
    notice_until = now + duration_ms;
}

void OverlayState::ShowNoticeText(const char* text, int64_t duration_ms) {
    if (text && *text) {
        ShowNotice(text, duration_ms);
    }
}

void OverlayState::ShowTrophyNotice(const char* name) {
    if (name && *name) {
        ShowNotice(std::string{"Trophy: "} + name, 5000);
    }
}

int32_t OverlayState::MenuRowIndex() {
    std::scoped_lock lock{mutex};
    return menu.row;
}

int32_t OverlayState::ExitSelection() {
    std::scoped_lock lock{mutex};
    return exit_selection;
}

int32_t OverlayState::ChoiceSelection() {
    std::scoped_lock lock{mutex};
    return choice_selection;
}

std::string OverlayState::NoticeText() {
    std::scoped_lock lock{notice_mutex};
    return Now() < notice_until ? notice_text : std::string{};
}

float OverlayState::UiScale() {
    std::scoped_lock lock{mutex};
    return ui_scale;
}

uint64_t OverlayState::TexturesFreed() const {
    std::scoped_lock lock{mutex};
    // Without a renderer, the count comes from the textures that AdvanceWithoutDrawing dropped.
    return renderer ? renderer->TexturesFreed() : textures_freed_without_renderer;
}

// Ends a splash that has waited over 60 seconds for a game picture, and finishes a fade after 400
// ms, when DrawSplash has reached alpha 0. It changes the picture and the release list, so the
// mutex must be held.
void OverlayState::AdvanceSplash() {
    const int64_t now = Now();
    const int32_t state = splash_state.load();
    if (state == 1 && now - splash_shown_at.load() > 60000) {
        int32_t shown = 1;
        if (splash_state.compare_exchange_strong(shown, 2)) {
            splash_fade_at.store(now);
            std::printf("Splash: %s after %.1f s\n", "no game picture yet, hidden",
                        static_cast<double>(now - splash_shown_at.load()) / 1000.0);
            std::fflush(stdout);
        }
    } else if (state == 2 && now - splash_fade_at.load() > 399) {
        splash_state.store(3);
        splash_picture = {};
        ReleaseTexture(splash_texture);
    }
}

void OverlayState::CommitOldPendingValues() {
    // A pending aspect of -1 or a pending width of 0 means there is nothing to commit. A pending
    // value takes effect once it is more than a second old.
    if ((menu.pending_aspect >= 0 || menu.pending_size.width > 0) &&
        Now() - menu.pending_since_ms > 1000) {
        MenuCommitPending(menu, *env.settings);
    }
}

// Keeps the timed steps going while no frame is drawn, so that a splash still ends and a pending
// setting is still committed. With a renderer present the release list is left alone.
void OverlayState::AdvanceWithoutDrawing() {
    std::scoped_lock lock{mutex};
    AdvanceSplash();
    CommitOldPendingValues();
    if (!renderer && !release_list.empty()) {
        // Nothing was ever drawn with them.
        textures_freed_without_renderer += release_list.size();
        release_list.clear();
        release_pending.store(false);
    }
}

} // namespace Overlay
