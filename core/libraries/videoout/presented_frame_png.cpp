/*
 * When a path is set, copies a linear display buffer out of mapped memory, converts it to RGBA and
 * hands it to one PNG file. A single PngWriter, made at the first such call, keeps the file, the
 * reused buffers and the failures already reported; its mutex is held from the layout check to the
 * write. A check that fails ends the call before the file is written.
 */
#include "core/libraries/videoout/presented_frame_png.h"

#include <bitset>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/libraries/videoout/buffer.h"
#include "gpu/shim/capture/frame_capture_png.h"
#include "runtime/gpu_services/memory_manager.h"

namespace Libraries::VideoOut {

namespace {

struct PngWriter {
    explicit PngWriter(const std::string& path) : file{path} {}

    std::mutex mutex;
    FrameCapture::RepeatedPng file;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> rgba;
    uint64_t written = 0;
    // Each kind of failure is said at its first flip only: a tiled buffer does not hide an
    // unmapped one, nor the other way round.
    enum Kind : size_t { Tiled, NotMapped, Format, KindCount };
    std::bitset<KindCount> reported;

    // Tests and marks in two steps, so the caller has to hold the mutex.
    bool FirstOf(Kind kind) {
        const bool first = !reported[kind];
        reported[kind] = true;
        return first;
    }
    void ReportOnce(Kind kind, const char* line) {
        if (FirstOf(kind)) {
            std::fprintf(stderr, "%s\n", line);
        }
    }
};

} // namespace

void WritePresentedFramePng(const BufferAttribute& a, uint64_t address) {
    const std::string& png = FrameCapture::PresentedFramePngPath();
    if (png.empty()) {
        return;
    }
    static PngWriter* const writer = new PngWriter(png); // kept: flips may come during exit
    std::scoped_lock lock{writer->mutex};
    if (a.tiling_mode != kTilingModeLinear) {
        writer->ReportOnce(PngWriter::Tiled, "Frame capture: display buffers in the tiled "
                                             "layout are not written as PNG files");
        return;
    }
    // Rows lie a pitch apart, not a width, at 4 bytes per pixel: 1920 by 1080 is 8294400 bytes.
    // The leading uint64_t makes the whole product 64-bit.
    const uint64_t size = uint64_t{a.pitch_in_pixel} * a.height * 4;
    Core::MemoryManager& memory = Core::MemoryManager::Instance();
    // A buffer mapped only in part is turned down as well.
    if (size == 0 || memory.ClampToMapped(address, size) != size) {
        if (writer->FirstOf(PngWriter::NotMapped)) {
            std::fprintf(stderr, "Frame capture: display buffer at %#llx is not mapped\n",
                         static_cast<unsigned long long>(address));
        }
        return;
    }
    writer->bytes.resize(size);
    memory.CopySparseMemory(address, writer->bytes.data(), size);
    if (!FrameCapture::DisplayBytesToRgba(writer->bytes, a.width, a.height, a.pitch_in_pixel,
                                          a.pixel_format, writer->rgba)) {
        writer->ReportOnce(PngWriter::Format, "Frame capture: this display buffer's pixel "
                                              "format is not written as a PNG file");
        return;
    }
    // The count rises only after a successful write, so the message waits for the first frame that
    // was really written.
    if (writer->file.Write(a.width, a.height, writer->rgba) && ++writer->written == 1) {
        std::printf("Frame capture: each presented frame is written to %s\n", png.c_str());
        std::fflush(stdout);
    }
}

} // namespace Libraries::VideoOut
