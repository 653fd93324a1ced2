#pragma once
// The overlay: everything drawn over (or instead of) the game's picture, and the keys and
// buttons that drive it. One process-wide state behind one mutex plus a few atomics; the
// namespace functions in overlay.h reach it. Tests make states of their own with an injected
// clock, settings store and saver.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "gpu/shim/overlay/overlay_picture.h"
#include "gpu/shim/overlay/settings_menu.h"
#include "gpu/shim/overlay/settings_panel.h"

union SDL_Event;
struct ImGuiContext;

namespace Vulkan {
class Instance;
}

namespace Overlay {

class Renderer;
struct Texture;

// Everything the overlay takes from the process, replaceable in tests.
struct Environment {
    SettingsStore* settings = nullptr;
    std::function<int64_t()> now_ms;          // steady clock, milliseconds
    std::function<void()> save_settings;      // SaveDisplaySettingsLocked
    std::function<double()> refresh_hz;       // DisplayRefreshRateCached
    // Whether a gamepad (SDL joystick instance id) holds a button now.
    std::function<bool(int32_t which, int32_t button)> button_held;
    std::function<void()> push_quit;         // an SDL quit event
    bool shader_notes = false;               // DUSKREND_SHADER_NOTES set, not starting with '0'
    bool pad_record = false;                 // DUSKREND_PAD_RECORD set and not empty
    bool vblank_hz_override = false;         // DUSKREND_VBLANK_HZ gives the rate

    // The process's own: the settings store, the steady clock, SDL and the environment.
    static Environment FromProcess();
};

// The ticks of the frame being recorded: the one its submission signals and the newest one
// the GPU is known to have reached. Textures and buffers a frame used are freed once the GPU
// has passed it.
struct FrameTicks {
    uint64_t frame = 0;
    uint64_t gpu_done = 0;
};

class OverlayState {
public:
    explicit OverlayState(Environment environment);
    ~OverlayState();
    OverlayState(const OverlayState&) = delete;
    OverlayState& operator=(const OverlayState&) = delete;

    // Dear ImGui and the renderer for images of `color_format`; false (and an inert overlay)
    // when the renderer cannot be made. Once.
    bool Init(const Vulkan::Instance& instance, vk::Format color_format, uint32_t image_count);
    bool Initialised() const;
    // Frees the renderer and its textures (the owner has let the GPU finish with them); a later
    // Init starts afresh, on another device too.
    void Shutdown();
    bool HasContent();
    // Records the overlay over `view` (COLOR_ATTACHMENT_OPTIMAL; loaded and stored).
    void Draw(vk::CommandBuffer command_buffer, vk::ImageView view, vk::Extent2D extent,
              FrameTicks ticks);
    bool HandleEvent(const SDL_Event& event);

    void SetLoadingScreen(bool visible, uint32_t done, uint32_t total);
    bool IsSplashShown() const;
    void NoteGamePicture(bool counts);
    void SetSplashPicture(Picture picture);
    void SetTextPrompt(bool open, std::string title, std::string text);
    void BeginChoice(std::string title, std::vector<std::string> labels,
                     std::vector<Picture> row_pictures, int32_t initial, std::string detail,
                     Picture detail_picture);
    int32_t ChoiceResult() const;
    // Closes an open choice list as cancelled; nothing when none is open.
    void CancelChoice();
    bool IsModalOpen() const;
    void OpenDisplaySettings();
    void OpenDisplaySettingsAt(int32_t row);
    bool IsDisplaySettingsOpen() const;
    void OpenExitPrompt();
    void SetWarmUpProgress(uint32_t done, uint32_t total);
    void SetPrefetchProgress(uint32_t read, uint32_t total);
    void NoteShaderCompiles(uint32_t left, uint32_t compiled, uint32_t waited);
    void ShowNotice(std::string text, int64_t duration_ms);
    void ShowNoticeText(const char* text, int64_t duration_ms);
    void ShowTrophyNotice(const char* name);

    // Per-frame state changes that need no GPU: the splash's progress and pending menu values
    // older than a second. Draw runs it; tests call it alone.
    void AdvanceWithoutDrawing();

    // One of the small windows stacked in the bottom-right corner.
    struct CornerWindow {
        const char* name;
        float alpha;
        std::vector<std::string> lines;
        float progress = -1.0f;  // a thin bar under the first line when 0 to 1
    };
    // What the corner shows now: the notice, the shader-cache reading and the compile counts.
    std::vector<CornerWindow> CornerWindows();

    // What tests read.
    int32_t SplashState() const { return splash_state.load(); }
    int32_t MenuRowIndex();
    int32_t ExitSelection();
    int32_t ChoiceSelection();
    std::string ChoiceDetail();
    // Rows (and the detail picture) that carry a picture.
    size_t ChoicePictureCount();
    std::string NoticeText();
    float UiScale();
    bool ReleasePending() const { return release_pending.load(); }
    // Textures freed after the GPU let go of them, since the start.
    uint64_t TexturesFreed() const;
    // A copy of the Dear ImGui style in force (after Init).
    ImGuiStyle CurrentStyle();
    // Marks the overlay ready without a renderer: events and content logic only.
    void InitWithoutRendererForTesting();

    // The style values scaled from: what the overlay's style is at scale 1.
    static void ApplyBaseStyle(ImGuiStyle& style);

private:
    int64_t Now() const { return env.now_ms(); }
    bool HandleChoiceEvent(const SDL_Event& event);
    bool HandleExitEvent(const SDL_Event& event);
    bool HandleIdleEvent(const SDL_Event& event);
    void AnswerExit(int32_t answer);
    void OpenMenuLocked();
    bool ReleaseChoicePictures();
    void ReleaseTexture(Texture*& texture);
    void AdvanceSplash();
    void CommitOldPendingValues();
    void SetScale(float scale);
    void BuildFonts(float scale, float panel_scale);
    // The screens, each an ImGui window of its own (overlay_screens.cpp).
    void DrawSplash();
    void DrawLoadingScreen();
    void DrawCornerNotices();
    std::vector<CornerWindow> CornerWindowsLocked(int64_t now);
    void DrawWarmUp();
    void DrawTextPrompt();
    void DrawChoiceList();
    float ChoiceRow(const std::string& label, Texture* texture, bool picture_column,
                    bool selected, float width, bool draw);
    void DrawMenu();
    void DrawExitPrompt();

    Environment env;
    mutable std::mutex mutex;
    bool initialised = false;
    bool text_prompt_open = false;
    std::string text_prompt_title, text_prompt_text;
    std::atomic<bool> menu_open{false};
    MenuState menu;
    std::atomic<bool> exit_prompt_open{false};
    int32_t exit_selection = 0;
    std::atomic<bool> choice_open{false};
    std::string choice_title, choice_detail;
    std::vector<std::string> choice_labels;
    int32_t choice_selection = 0;
    std::atomic<int32_t> choice_result{-1};
    std::vector<Picture> choice_pictures;
    std::vector<Texture*> choice_textures;
    std::vector<Texture*> release_list;
    std::atomic<bool> release_pending{false};
    std::mutex notice_mutex;
    std::string notice_text;
    int64_t notice_until = 0;
    std::atomic<int32_t> splash_state{0};
    Picture splash_picture;
    Texture* splash_texture = nullptr;
    std::atomic<int64_t> splash_shown_at{0}, splash_fade_at{0};
    std::atomic<int32_t> game_pictures{0};
    std::atomic<bool> loading_visible{false};
    std::atomic<uint32_t> loading_done{0}, loading_total{0};
    std::atomic<uint32_t> warmup_done{0}, warmup_total{0};
    std::atomic<uint32_t> prefetch_read{0}, prefetch_total{0};
    std::atomic<int64_t> prefetch_ready_until{0};
    std::atomic<uint32_t> compiles_left{0}, compiles_done{0}, compiles_waited{0};
    std::atomic<int64_t> compiles_until{0};
    float ui_scale = 1.0f;
    float fonts_scale = 0.0f;  // the scale the font atlas was baked for
    int64_t last_frame = -1;
    ImGuiContext* imgui = nullptr;
    std::unique_ptr<Renderer> renderer;
    Texture* font_texture = nullptr;
    // DejaVu Sans (the default font and its larger sizes), and Roboto Condensed 300 and 700
    // baked at the sizes the overlay and the panels draw at for the current scale.
    FontFamily text_fonts;
    PanelFonts panel_fonts;
    float fonts_panel_scale = 0.0f;
    uint64_t textures_freed_without_renderer = 0;
};

} // namespace Overlay
