// Init and the frame: Dear ImGui's context, style and font atlas, the textures' life, and the
// recording of each frame's draw data by the overlay's own renderer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <imgui.h>

#include "common/embedded_fonts.h"
#include "gpu/shim/overlay/overlay_renderer.h"
#include "gpu/shim/overlay/overlay_state.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

// This covers the headers only; Init compares the linked library's version at run time.
static_assert(IMGUI_VERSION_NUM == 18600, "the overlay is written for Dear ImGui 1.86");

namespace Overlay {

namespace {

// Height of the default text at scale 1. The second text size is 1.6 times this, 28.8 pixels.
constexpr float kFontPixels = 18.0f;

// Basic Latin and Latin-1: what the prompts, save names and monitor names mostly use.
constexpr ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0};
// The panels' titles are upper-case ASCII.
constexpr ImWchar kAsciiRanges[] = {0x0020, 0x007E, 0};

// The ranges must outlive the call, because Dear ImGui keeps the pointer until the atlas is built.
// Both tables above have static storage.
ImFont* AddFont(ImFontAtlas& atlas, std::span<const unsigned char> data, float pixels,
                const ImWchar* ranges) {
    ImFontConfig config;
    // The atlas only reads the program's own copy.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    config.OversampleV = 1;
    // The name shows the requested size, even where the size passed below is raised to the
    // minimum.
    std::snprintf(config.Name, sizeof(config.Name), "%.0f px", pixels);
    // The minimum matters for very low pictures: at a height of 200, the 27-pixel panel font would
    // come to 5 pixels and is raised to 6. The const_cast only satisfies the signature.
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                      static_cast<int>(data.size()), std::max(pixels, 6.0f),
                                      &config, ranges);
}

} // namespace

// Sets the values for scale 1. Starting from a fresh ImGuiStyle drops whatever an earlier
// ScaleAllSizes left behind.
void OverlayState::ApplyBaseStyle(ImGuiStyle& style) {
    style = ImGuiStyle{};
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = {20.0f, 16.0f};
    style.WindowRounding = 10.0f;
    style.WindowBorderSize = 1.0f;
    style.ChildRounding = 8.0f;
    style.FrameRounding = 5.0f;
    style.ItemSpacing = {10.0f, 7.0f};
    ImVec4* colors = style.Colors;
    colors[ImGuiCol_Text] = {0.910f, 0.918f, 0.933f, 1.0f};
    colors[ImGuiCol_TextDisabled] = {0.549f, 0.576f, 0.627f, 1.0f};
    colors[ImGuiCol_WindowBg] = {0.063f, 0.071f, 0.086f, 0.97f};
    colors[ImGuiCol_ChildBg] = {0.0f, 0.0f, 0.0f, 0.0f};
    colors[ImGuiCol_Border] = {0.180f, 0.204f, 0.247f, 1.0f};
    colors[ImGuiCol_Separator] = {0.180f, 0.204f, 0.247f, 1.0f};
    colors[ImGuiCol_FrameBg] = {0.122f, 0.137f, 0.169f, 1.0f};
    colors[ImGuiCol_PlotHistogram] = {0.239f, 0.486f, 0.851f, 1.0f};
}

// Textures go back before the renderer that takes them is destroyed. No lock is taken, so no other
// thread may still use the object. After Shutdown both pointers are null and nothing is destroyed
// twice.
OverlayState::~OverlayState() {
    // The owner has let the GPU finish with everything recorded here.
    if (renderer) {
        for (Texture* texture : release_list) {
            renderer->ReleaseTexture(texture);
        }
        release_list.clear();
    }
    renderer.reset();
    if (imgui) {
        ImGui::DestroyContext(imgui);
    }
}

void OverlayState::Shutdown() {
    std::scoped_lock lock{mutex};
    if (!initialised) {
        return;
    }
    // The owner has let the GPU finish with everything recorded here.
    if (renderer) {
        for (Texture* texture : release_list) {
            renderer->ReleaseTexture(texture);
        }
    }
    release_list.clear();
    release_pending.store(false);
    // These textures came from the renderer that goes next, so the pointers are dropped with it
    // and a later Init cannot draw with them.
    splash_texture = nullptr;
    font_texture = nullptr;
    choice_textures.clear();
    renderer.reset();
    if (imgui) {
        ImGui::DestroyContext(imgui);
        imgui = nullptr;
    }
    fonts_scale = 0.0f;
    fonts_panel_scale = 0.0f;
    // From here on Draw and HandleEvent return early, until Init succeeds again.
    initialised = false;
}

bool OverlayState::Init(const Vulkan::Instance& instance, vk::Format color_format,
                        uint32_t image_count) {
    std::scoped_lock lock{mutex};
    if (initialised) {
        return true;
    }
    // The installed library must be the one these headers describe.
    if (std::strcmp(ImGui::GetVersion(), IMGUI_VERSION) != 0 || !IMGUI_CHECKVERSION()) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        return false;
    }
    imgui = ImGui::CreateContext();
    // CreateContext makes the new context current only when there was none, so it is selected
    // explicitly.
    ImGui::SetCurrentContext(imgui);
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep Dear ImGui from writing its settings and log files to the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendPlatformName = "duskrend";
    io.BackendRendererName = "duskrend_overlay_renderer";
    // Declares support for a vertex offset in each draw command, which lets one draw list pass
    // 65,536 vertices while its indices stay 16 bits wide.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ApplyBaseStyle(ImGui::GetStyle());
    ui_scale = 1.0f;

    // Frames in flight are told apart by their ticks; the image count only sizes the pools.
    (void)image_count;
    renderer = std::make_unique<Renderer>(instance.GetDevice(), instance.GetAllocator(),
                                          color_format);
    if (!renderer->Valid()) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        // Undone in reverse order. As initialised is still false, a later Init can try again from
        // the start.
        renderer.reset();
        ImGui::DestroyContext(imgui);
        imgui = nullptr;
        return false;
    }
    // Needs the current context and a valid renderer, because it uploads the atlas. Draw builds
    // the fonts again when the picture's height asks for another scale.
    BuildFonts(1.0f, 1.0f);
    initialised = true;
    return true;
}

// Rebuilds the whole atlas: the text fonts follow scale, the panel fonts panel_scale. Clear
// destroys the old ImFont objects, so both lists that point to them are emptied before they are
// filled again. It must run outside NewFrame and Render, while the atlas is not locked.
void OverlayState::BuildFonts(float scale, float panel_scale) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    text_fonts = {};
    panel_fonts = {};
    // Past these the atlas would outgrow what GPUs take as one texture; bigger text is scaled up.
    const float text = kFontPixels * std::min(scale, 4.0f);
    // The default font comes first: Dear ImGui draws with the atlas's first font.
    text_fonts.sizes.push_back(AddFont(atlas, Common::Fonts::DejaVuSans(), text, kLatinRanges));
    text_fonts.sizes.push_back(AddFont(atlas, Common::Fonts::DejaVuSans(), text * 1.6f, kLatinRanges));
    const float d = std::min(panel_scale, 3.0f);
    for (const float pixels : {27.0f * d, 36.0f * d}) {
        panel_fonts.light.sizes.push_back(
            AddFont(atlas, Common::Fonts::RobotoCondensedLight(), pixels, kLatinRanges));
    }
    for (const float pixels : {26.0f * d, 32.0f * d, 42.0f * d}) {
        panel_fonts.bold.sizes.push_back(
            AddFont(atlas, Common::Fonts::RobotoCondensedBold(), pixels, kLatinRanges));
    }
    // At the cap of 3 this size is 252 pixels, and the shorter ASCII range limits the room it
    // takes in the atlas.
    panel_fonts.bold.sizes.push_back(
        AddFont(atlas, Common::Fonts::RobotoCondensedBold(), 84.0f * d, kAsciiRanges));
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    ReleaseTexture(font_texture);
    // RGBA takes four bytes a pixel, and the cast to size_t comes first so that the product is not
    // formed in int. The vector is a copy, which allows ClearTexData to free the atlas's own
    // pixels afterwards.
    font_texture = renderer->CreateTexture(
        static_cast<uint32_t>(width), static_cast<uint32_t>(height),
        std::vector<uint8_t>(pixels, pixels + static_cast<size_t>(width) * height * 4));
    atlas.SetTexID(font_texture);
    atlas.ClearTexData();
    // The scales are kept as requested, not as capped. At a height of 4320 panel_scale is 4 and
    // the cap 3; with 3 stored here, Draw would see a difference and rebuild the atlas in every
    // frame.
    fonts_scale = scale;
    fonts_panel_scale = panel_scale;
}

// Returns a copy taken under the lock. Without a context it is Dear ImGui's default style, not the
// overlay's base style.
ImGuiStyle OverlayState::CurrentStyle() {
    std::scoped_lock lock{mutex};
    if (!imgui) {
        return {};
    }
    ImGui::SetCurrentContext(imgui);
    return ImGui::GetStyle();
}

// Works on the current context's style and leaves the fonts alone; Draw rebuilds those once
// fonts_scale no longer matches.
void OverlayState::SetScale(float scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    // From the base values each time: scaling the scaled style again would round it away.
    ApplyBaseStyle(style);
    style.ScaleAllSizes(scale);
    ui_scale = scale;
}

// Prepares and records one frame under the lock. Scale, fonts and new textures come first, since
// the widgets drawn between NewFrame and Render depend on them.
void OverlayState::Draw(vk::CommandBuffer command_buffer, vk::ImageView view, vk::Extent2D extent,
                        FrameTicks ticks) {
    std::scoped_lock lock{mutex};
    if (!initialised || !renderer || extent.width == 0 || extent.height == 0) {
        return;
    }
    ImGui::SetCurrentContext(imgui);
    ImGuiIO& io = ImGui::GetIO();
    const int64_t now = Now();
    const int64_t elapsed = last_frame >= 0 ? now - last_frame : 0;
    // Dear ImGui needs a positive time step in seconds. The first frame, two frames within one
    // millisecond and gaps of a second or more all count as 1/60 s.
    io.DeltaTime = elapsed > 0 && elapsed < 1000 ? static_cast<float>(elapsed) / 1000.0f : 1.0f / 60.0f;
    last_frame = now;
    io.DisplaySize = {static_cast<float>(extent.width), static_cast<float>(extent.height)};
    const float panel_scale = static_cast<float>(extent.height) / 1080.0f;
    // Ordinary text stops shrinking at 0.75 while the panels go on: a height of 720 gives a
    // panel_scale of 0.67 but a target of 0.75. At 2160 both are 2.
    const float target = std::max(0.75f, panel_scale);
    if (std::abs(target - ui_scale) > 0.01f) {
        SetScale(target);
    }
    // The tolerance of 0.01 is about 11 pixels of height, so a resize by a few pixels does not
    // rebuild the atlas.
    if (std::abs(fonts_scale - ui_scale) > 0.01f ||
        std::abs(fonts_panel_scale - panel_scale) > 0.01f) {
        BuildFonts(ui_scale, panel_scale);
    }

    if (!splash_picture.Empty() && !splash_texture) {
        splash_texture = renderer->CreateTexture(static_cast<uint32_t>(splash_picture.width),
                                                 static_cast<uint32_t>(splash_picture.height),
                                                 std::move(splash_picture.pixels));
        // The pixels were moved out above, so the size left behind no longer describes anything.
        splash_picture = {};
    }
    AdvanceSplash();
    if (!choice_pictures.empty()) {
        // An empty picture keeps a null slot, so each texture has the same index as its picture.
        choice_textures.assign(choice_pictures.size(), nullptr);
        for (size_t i = 0; i < choice_pictures.size(); ++i) {
            Picture& picture = choice_pictures[i];
            if (!picture.Empty()) {
                choice_textures[i] = renderer->CreateTexture(
                    static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height),
                    std::move(picture.pixels));
            }
        }
        choice_pictures.clear();
    }
    for (Texture* texture : release_list) {
        renderer->ReleaseTexture(texture);
    }
    release_list.clear();
    // Asked after the list was handed over, so that the stored answer can take those textures into
    // account.
    release_pending.store(renderer->Collect(ticks.gpu_done));

    ImGui::NewFrame();
    CommitOldPendingValues();
    DrawSplash();
    DrawLoadingScreen();
    DrawCornerNotices();
    DrawWarmUp();
    DrawTextPrompt();
    // An open choice list keeps the menu and the exit prompt from being drawn but does not close
    // them. HandleEvent gives it the same precedence for input.
    if (choice_open.load()) {
        DrawChoiceList();
    } else {
        if (menu_open.load()) {
            DrawMenu();
        }
        if (exit_prompt_open.load()) {
            DrawExitPrompt();
        }
    }
    ImGui::Render();
    // The draw data is valid only from Render to the next NewFrame, so it is recorded at once.
    renderer->Record(command_buffer, view, extent, *ImGui::GetDrawData(), ticks.frame,
                     ticks.gpu_done);
}

} // namespace Overlay
