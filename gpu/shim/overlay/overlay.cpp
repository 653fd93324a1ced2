/*
 * Forwards the overlay's free functions to one process-wide OverlayState, so that callers need no
 * object of their own. The state is built from the process environment by whichever call comes
 * first. The wrappers take no lock and do not check that Init has run; both are left to the
 * state's methods. Texts and pictures taken by value are moved on without another copy.
 */
#include "gpu/shim/overlay/overlay.h"

#include "gpu/shim/gpu_bridge.h"

namespace Overlay {

// A function-local static is initialised once even when two threads arrive together; the later one
// waits. No destructor runs for this object at exit, so its renderer and ImGui context are taken
// down by Shutdown.
OverlayState& GetOverlay() {
    // Leaked on purpose: the window and presenter threads may still use it while the process
    // ends.
    static OverlayState* const overlay = new OverlayState(Environment::FromProcess());
    return *overlay;
}

// A repeated call while the overlay is initialised returns true and ignores its arguments.
bool Init(const Vulkan::Instance& instance, vk::Format color_format, uint32_t image_count) {
    return GetOverlay().Init(instance, color_format, image_count);
}
// The state object itself stays, so later calls still find it and a later Init can build the
// renderer again.
void Shutdown() {
    GetOverlay().Shutdown();
}
bool HasContent() {
    return GetOverlay().HasContent();
}
void Draw(vk::CommandBuffer command_buffer, vk::ImageView view, vk::Extent2D extent,
          FrameTicks ticks) {
    GetOverlay().Draw(command_buffer, view, extent, ticks);
}
void SetLoadingScreen(bool visible, uint32_t done, uint32_t total) {
    GetOverlay().SetLoadingScreen(visible, done, total);
}
bool IsSplashShown() {
    return GetOverlay().IsSplashShown();
}
void NoteGamePicture(bool counts) {
    GetOverlay().NoteGamePicture(counts);
}
// True means that the overlay used the event. Before Init has succeeded the answer is false for
// every event.
bool HandleEvent(const SDL_Event& event) {
    return GetOverlay().HandleEvent(event);
}
void SetTextPrompt(bool open, std::string title, std::string text) {
    GetOverlay().SetTextPrompt(open, std::move(title), std::move(text));
}
void SetSplashPicture(Picture picture) {
    GetOverlay().SetSplashPicture(std::move(picture));
}
void BeginChoice(std::string title, std::vector<std::string> labels,
                 std::vector<Picture> row_pictures, int32_t initial, std::string detail,
                 Picture detail_picture) {
    GetOverlay().BeginChoice(std::move(title), std::move(labels), std::move(row_pictures), initial,
                             std::move(detail), std::move(detail_picture));
}
int32_t ChoiceResult() {
    return GetOverlay().ChoiceResult();
}
void CancelChoice() {
    GetOverlay().CancelChoice();
}
bool IsModalOpen() {
    return GetOverlay().IsModalOpen();
}
void OpenDisplaySettings() {
    GetOverlay().OpenDisplaySettings();
}
bool IsDisplaySettingsOpen() {
    return GetOverlay().IsDisplaySettingsOpen();
}
void OpenExitPrompt() {
    GetOverlay().OpenExitPrompt();
}
void SetWarmUpProgress(uint32_t done, uint32_t total) {
    GetOverlay().SetWarmUpProgress(done, total);
}
void SetPrefetchProgress(uint32_t read, uint32_t total) {
    GetOverlay().SetPrefetchProgress(read, total);
}
void NoteShaderCompiles(uint32_t left, uint32_t compiled, uint32_t waited) {
    GetOverlay().NoteShaderCompiles(left, compiled, waited);
}
void ShowNotice(std::string text, int64_t duration_ms) {
    GetOverlay().ShowNotice(std::move(text), duration_ms);
}
void ShowNoticeText(const char* text, int64_t duration_ms) {
    GetOverlay().ShowNoticeText(text, duration_ms);
}
void ShowTrophyNotice(const char* name) {
    GetOverlay().ShowTrophyNotice(name);
}
// The trophy module's form in the bridge header: the notice names the trophy by its title.
void ShowTrophyNotice(uint32_t trophy_id, const char* title, const char* description,
                      const uint8_t* icon, size_t icon_size) {
    // The id, description and icon are not read here, so they have no effect on the notice.
    GetOverlay().ShowTrophyNotice(title);
}
void OpenDisplaySettingsAt(int32_t row) {
    GetOverlay().OpenDisplaySettingsAt(row);
}

} // namespace Overlay
