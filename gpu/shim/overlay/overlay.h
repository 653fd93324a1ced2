#pragma once
// The process-wide overlay as the presenter, the window, the GPU bridge and the other
// subsystems reach it. Every call goes to one OverlayState created on first use and kept to
// the end of the process.
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/shim/overlay/overlay_picture.h"
#include "gpu/shim/overlay/overlay_state.h"

namespace Overlay {

OverlayState& GetOverlay();

// The presenter. Draw's ticks are those of the scheduler whose submission carries the command
// buffer: the tick that submission signals and the newest tick the GPU is known to have reached.
bool Init(const Vulkan::Instance& instance, vk::Format color_format, uint32_t image_count);
void Shutdown();
bool HasContent();
void Draw(vk::CommandBuffer command_buffer, vk::ImageView view, vk::Extent2D extent,
          FrameTicks ticks);
void SetLoadingScreen(bool visible, uint32_t done, uint32_t total);
bool IsSplashShown();
void NoteGamePicture(bool counts);

// The window.
bool HandleEvent(const SDL_Event& event);
void SetTextPrompt(bool open, std::string title, std::string text);

// The GPU bridge.
void SetSplashPicture(Picture picture);
void BeginChoice(std::string title, std::vector<std::string> labels,
                 std::vector<Picture> row_pictures, int32_t initial, std::string detail,
                 Picture detail_picture);
int32_t ChoiceResult();
void CancelChoice();
bool IsModalOpen();
void OpenDisplaySettings();
bool IsDisplaySettingsOpen();
void OpenExitPrompt();

// Other subsystems.
void SetWarmUpProgress(uint32_t done, uint32_t total);
void SetPrefetchProgress(uint32_t read, uint32_t total);
void NoteShaderCompiles(uint32_t left, uint32_t compiled, uint32_t waited);
void ShowNotice(std::string text, int64_t duration_ms);
void ShowNoticeText(const char* text, int64_t duration_ms);
void ShowTrophyNotice(const char* name);
void OpenDisplaySettingsAt(int32_t row);

} // namespace Overlay
