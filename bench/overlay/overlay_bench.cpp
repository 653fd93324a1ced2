// Per frame, the menu's rows and panel are laid out into Dear ImGui draw lists: measured beside
// copying the same vertex and index bytes (what the renderer's upload of them costs). A save
// icon is decoded to RGBA: measured beside FFmpeg's PNG decoding alone, without the conversion.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stb_image_write.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/embedded_fonts.h"
#include "gpu/shim/overlay/overlay_picture.h"
#include "gpu/shim/overlay/settings_menu.h"
#include "gpu/shim/overlay/settings_panel.h"

namespace {

// Lays out the settings menu with Dear ImGui and no window or renderer, and decodes a generated
// PNG icon, each beside a cheaper reference. MenuFrame owns the ImGui context, and its Build runs
// one complete frame and returns the draw data. The layout benchmark times Build itself, while the
// copy benchmark calls it once and times only a memcpy of the resulting bytes. Both decoding
// benchmarks take their input from IconPng, so they work on identical data.
struct MenuFrame {
    MenuFrame() {
        // CreateContext makes the new context current only if there is none yet, and the ImGui
        // calls below act on the current one. Keep one MenuFrame alive at a time, or a second
        // would set up its fonts in the first one's context.
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null name stops ImGui from loading or saving its settings file, so runs neither touch
        // the disk nor depend on an earlier run.
        io.IniFilename = nullptr;
        io.DisplaySize = {1920, 1080};
        io.DeltaTime = 1.0f / 60.0f;
        ImFontConfig config;
        // The font bytes are embedded in the program. If the atlas owned them, it would try to
        // free them when the context is destroyed.
        config.FontDataOwnedByAtlas = false;
        const auto add = [&](std::span<const unsigned char> data, float size) {
            return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                                  static_cast<int>(data.size()), size, &config);
        };
        // The first font added becomes ImGui's default, so the order of these calls matters.
        add(Common::Fonts::DejaVuSans(), 18);
        fonts.light.sizes = {add(Common::Fonts::RobotoCondensedLight(), 36)};
        fonts.bold.sizes = {add(Common::Fonts::RobotoCondensedBold(), 42),
                            add(Common::Fonts::RobotoCondensedBold(), 84)};
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        // Called for its side effect: it builds the font atlas, which must be ready before
        // NewFrame when no renderer backend is there to do it. The pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        store.display_mode = 0;
    }
    ~MenuFrame() { ImGui::DestroyContext(context); }

    const ImDrawData& Build() {
        ImGui::NewFrame();
        std::vector<Overlay::PanelRow> rows;
        std::string help;
        for (int32_t i = 0; i < Overlay::kMenuRows; ++i) {
            Overlay::MenuRow row = Overlay::MenuRow::Build(i, {store, menu});
            if (i == 0) {
                // Only row 0's help text is kept, matching the index 0 passed to DrawSettingsPanel
                // just before it.
                help = row.help;
            }
            rows.push_back({row.label, std::move(row.value), row.enabled});
        }
        // The foreground draw list exists without an open window, so the panel needs no Begin and
        // End pair around it.
        Overlay::DrawSettingsPanel(
            ImGui::GetForegroundDrawList(), Overlay::PanelTheme::Default(), fonts, {0, 0},
            {1920, 1080}, "DISPLAY SETTINGS", rows, 0, help,
            {{Overlay::Glyph::DPad, "Move"}, {Overlay::Glyph::Cross, "Change"},
             {Overlay::Glyph::Circle, "Back"}},
            "Keyboard: arrows, Enter, Esc  |  Hold Select or F10 to close");
        // Render finalises the draw lists, and GetDrawData is valid only after it. The returned
        // reference holds good until the next NewFrame, so use it before calling Build again.
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

    ImGuiContext* context;
    Overlay::PanelFonts fonts;
    SettingsStore store;
    Overlay::MenuState menu;
};

void BM_MenuFrameLayout(benchmark::State& state) {
    MenuFrame frame;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.Build().TotalVtxCount);
    }
}
BENCHMARK(BM_MenuFrameLayout);

void BM_MenuFrameBytesCopy(benchmark::State& state) {
    MenuFrame frame;
    const ImDrawData& data = frame.Build();
    // The vertex and index bytes of each list are joined into one block before timing, so the loop
    // measures a single contiguous copy.
    std::vector<uint8_t> source;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList* list = data.CmdLists[i];
        const auto* v = reinterpret_cast<const uint8_t*>(list->VtxBuffer.Data);
        const auto* x = reinterpret_cast<const uint8_t*>(list->IdxBuffer.Data);
        source.insert(source.end(), v, v + list->VtxBuffer.size_in_bytes());
        source.insert(source.end(), x, x + list->IdxBuffer.size_in_bytes());
    }
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // Tells the compiler that memory may be read here; otherwise it could discard copies whose
        // result nobody uses.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_MenuFrameBytesCopy);

std::vector<uint8_t> IconPng() {
    constexpr int kSide = 228;  // the size of a save icon
    std::vector<uint8_t> rgb(kSide * kSide * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        // Gives varied bytes instead of a flat image that would compress to almost nothing. The
        // cast keeps the low 8 bits: i = 100 gives 700, stored as 188, and i = 512 gives 3584 ^ 1
        // = 3585, stored as 1.
        rgb[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
    }
    std::vector<uint8_t> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<uint8_t>*>(context);
            // Appending works however many pieces the encoder delivers the file in.
            out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &png, kSide, kSide, 3, rgb.data(), kSide * 3);
    return png;
}

void BM_DecodePicture(benchmark::State& state) {
    const std::vector<uint8_t> png = IconPng();
    for (auto _ : state) {
        Overlay::Picture picture;
        benchmark::DoNotOptimize(Overlay::DecodePicture(png.data(), png.size(), picture));
    }
}
BENCHMARK(BM_DecodePicture);

void BM_FfmpegPngDecodeOnly(benchmark::State& state) {
    const std::vector<uint8_t> png = IconPng();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // av_new_packet adds the zeroed padding that FFmpeg decoders may read beyond the data, which
    // the plain vector does not have, so the PNG is copied in.
    av_new_packet(packet, static_cast<int>(png.size()));
    std::memcpy(packet->data, png.data(), png.size());
    for (auto _ : state) {
        // A drained decoder accepts no more packets until it is flushed, so each pass opens a new
        // context; its set-up is therefore part of the figure.
        AVCodecContext* context = avcodec_alloc_context3(codec);
        context->thread_count = 1;
        avcodec_open2(context, codec, nullptr);
        avcodec_send_packet(context, packet);
        // The null packet starts draining, so the decoder hands over the picture without waiting
        // for more input.
        avcodec_send_packet(context, nullptr);
        benchmark::DoNotOptimize(avcodec_receive_frame(context, frame));
        // Releases the picture's buffers so that the same AVFrame can receive the next one.
        av_frame_unref(frame);
        avcodec_free_context(&context);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
}
BENCHMARK(BM_FfmpegPngDecodeOnly);

} // namespace
