/*
 * Turns recorded passes into a readable text file and reports the outcome on standard output.
 * WriteCaptureFile picks the folder and name, writes a header line and then each pass in recorded
 * order, numbered from 0. The caller gets no result back, so a failure shows only in the printed
 * lines.
 */
#include "gpu/shim/capture/frame_capture_file.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace FrameCapture {

namespace {

// A variable set to an empty text counts as unset. The capture folder is used as given, while the
// user folder gets "captures" appended; with neither set the result is the relative path
// user/captures.
std::filesystem::path CaptureFolder() {
    const char* dir = std::getenv("DUSKREND_CAPTURE_DIR");
    if (dir && *dir) {
        return dir;
    }
    const char* user = std::getenv("DUSKREND_GPU_USER_DIR");
    return std::filesystem::path(user && *user ? user : "user") / "captures";
}

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = {};
    // If the conversion fails, the text stays empty and the file name simply lacks its time.
    if (localtime_r(&now, &local)) {
        std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    }
    return text;
}

void WritePass(std::FILE* file, const Pass& pass, uint32_t number) {
    if (pass.is_compute) {
        std::fprintf(file, "\n#%u COMPUTE dispatches %u, cs", number, pass.work_count);
    } else {
        // The cast matches %llu, as uint64_t is a different type on some platforms.
        std::fprintf(file, "\n#%u PASS draws %u (indices %llu), vs/ps", number, pass.work_count,
                     static_cast<unsigned long long>(pass.index_total));
    }
    for (uint64_t hash : pass.shader_hashes) {
        std::fprintf(file, " %016llx", static_cast<unsigned long long>(hash));
    }
    std::fputc('\n', file);
    // Unbound slots are printed as "-", so the number after "color" remains the real slot index.
    for (size_t k = 0; k < pass.color_targets.size(); ++k) {
        std::fprintf(file, "  color%zu %s\n", k, DescribeTarget(pass.color_targets[k]).c_str());
    }
    if (!pass.is_compute) {
        std::fprintf(file, "  depth  %s\n", DescribeTarget(pass.depth_target).c_str());
    }
    if (!pass.state_text.empty()) {
        std::fprintf(file, "  %s\n", pass.state_text.c_str());
    }
    for (const TextureRecord& texture : pass.textures) {
        // Filled by position, so this order must follow the field order of TargetRecord.
        const TargetRecord target{texture.address,      texture.format,
                                  texture.width,        texture.height,
                                  texture.asked_format, texture.view_format};
        std::fprintf(file, "  %s %s\n", texture.written ? "writes " : "samples",
                     DescribeTarget(target).c_str());
    }
    if (!pass.note.empty()) {
        std::fprintf(file, "  note: %s\n", pass.note.c_str());
    }
    for (const std::string& line : pass.lines) {
        std::fprintf(file, "  %s\n", line.c_str());
    }
    for (const std::string& text : pass.buffer_texts) {
        std::fprintf(file, "%s\n", text.c_str());
    }
}

} // namespace

std::string DescribeTarget(const TargetRecord& record) {
    if (record.address == 0) {
        return "-";
    }
    std::string text = fmt::format("{:#x} {} {}x{}", record.address, FormatName(record.format),
                                   record.width, record.height);
    // 0 means that no such format was given. For image format 37, asked 37 and view 43 add the
    // suffix with both names, while asked 0 and view 37 add nothing.
    const bool asked_differs = record.asked_format != 0 && record.asked_format != record.format;
    const bool view_differs = record.view_format != 0 && record.view_format != record.format;
    if (asked_differs || view_differs) {
        text += fmt::format(" (asked {}, view {})", FormatName(record.asked_format),
                            FormatName(record.view_format));
    }
    return text;
}

void WriteCaptureFile(const std::vector<Pass>& passes, uint64_t flip_address, uint32_t dropped,
                      uint32_t number) {
    const std::filesystem::path folder = CaptureFolder();
    std::error_code error;
    // The error is not examined here: without a folder the fopen below fails and the "cannot
    // write" lines appear.
    std::filesystem::create_directories(folder, error);
    const std::string path =
        (folder / fmt::format("frame_{}_{}.txt", LocalTimeText(), number)).string();
    bool written = false;
    if (std::FILE* file = std::fopen(path.c_str(), "w")) {
        std::fprintf(file, "presented buffer %#llx, dropped draws %u\n",
                     static_cast<unsigned long long>(flip_address), dropped);
        for (size_t i = 0; i < passes.size(); ++i) {
            WritePass(file, passes[i], static_cast<uint32_t>(i));
        }
        // A full disk shows only in the stream's error state or at the close.
        written = !std::ferror(file);
        // fclose stands first so that it runs even after a write error; otherwise the stream would
        // stay open.
        written = std::fclose(file) == 0 && written;
    }
    if (written) {
        std::printf("Frame capture: %zu passes written to %s\n", passes.size(), path.c_str());
        // The text goes through %s, so a percent sign in the path is not taken as a format.
        std::printf("Frame capture: %s\n",
                    fmt::format("Frame captured ({} passes): {}", passes.size(), path).c_str());
    } else {
        std::printf("Frame capture: cannot write %s\n", path.c_str());
        std::printf("Frame capture: %s\n", ("Capture failed: cannot write " + path).c_str());
    }
    // Makes the lines appear at once even when standard output is a pipe or a file.
    std::fflush(stdout);
}

} // namespace FrameCapture
