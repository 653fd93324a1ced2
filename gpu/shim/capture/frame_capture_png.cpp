/*
 * Turns a display buffer's bytes into opaque RGBA and stores them as a PNG file.
 * DisplayBytesToRgba drops the row padding and puts the channels in order; WritePng encodes such
 * rows in memory, then replaces the target through a temporary file. RepeatedPng::Write wraps
 * WritePng and remembers which failure lines it has printed.
 */
#include "gpu/shim/capture/frame_capture_png.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <stb_image_write.h>

namespace FrameCapture {

const std::string& PresentedFramePngPath() {
    static const std::string path = [] {
        const char* value = std::getenv("DUSKREND_CAPTURE_PNG");
        return std::string(value != nullptr ? value : "");
    }();
    return path;
}

bool DisplayBytesToRgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                        uint32_t pitch, uint32_t pixel_format, std::vector<uint8_t>& out) {
    out.clear();
    const bool rgba = pixel_format == 0x80002200;
    // The size check counts the last row's padding too: pitch 2048, width 1920 and height 1080
    // need 8847360 input bytes for 8294400 output bytes.
    if ((!rgba && pixel_format != 0x80000000) || pitch < width ||
        bytes.size() < uint64_t{pitch} * height * 4) {
        return false;
    }
    out.resize(uint64_t{width} * height * 4);
    for (uint64_t y = 0; y < height; ++y) {
        for (uint64_t x = 0; x < width; ++x) {
            // Input rows advance by pitch, output rows by width: with 2048 and 1920, row 1 is read
            // from byte 8192 and written at byte 7680.
            const uint8_t* in = bytes.data() + (y * pitch + x) * 4;
            uint8_t* pixel = out.data() + (y * width + x) * 4;
            pixel[0] = rgba ? in[0] : in[2];
            pixel[1] = in[1];
            pixel[2] = rgba ? in[2] : in[0];
            pixel[3] = 255;
        }
    }
    return true;
}

namespace {

// The constant false lets a caller report and return in one statement.
bool Fail(std::string* failure, std::string line) {
    if (failure != nullptr) {
        *failure = std::move(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return false;
}

} // namespace

bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              std::span<const uint8_t> rgba, std::string* failure) {
    if (width == 0 || height == 0 || rgba.size() < uint64_t{width} * height * 4) {
        return Fail(failure, "Frame capture: no picture to write to " + path);
    }
    std::vector<uint8_t> png;
    // The callback appends, so the result is right however many pieces the encoder delivers.
    const int encoded = stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* sink = static_cast<std::vector<uint8_t>*>(context);
            const auto* first = static_cast<const uint8_t*>(data);
            sink->insert(sink->end(), first, first + size);
        },
        &png, static_cast<int>(width), static_cast<int>(height), 4, rgba.data(),
        static_cast<int>(width * 4));
    const std::string temporary = path + ".tmp";
    bool written = false;
    if (encoded != 0 && !png.empty()) {
        // The stream's scope ends before the rename, so the file is closed by then.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
        written = static_cast<bool>(file);
    }
    std::error_code error;
    if (written) {
        std::filesystem::rename(temporary, path, error);
    }
    if (!written || error) {
        // Overwriting error here is harmless, as the failure is already decided.
        std::filesystem::remove(temporary, error);
        return Fail(failure, "Frame capture: cannot write " + path);
    }
    return true;
}

bool RepeatedPng::Write(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    std::string failure;
    if (WritePng(path, width, height, rgba, &failure)) {
        return true;
    }
    // Lines are compared as whole text; with one path, WritePng has two possible lines, so the
    // list stays that short.
    if (std::find(said.begin(), said.end(), failure) == said.end()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        said.push_back(std::move(failure));
    }
    return false;
}

} // namespace FrameCapture
