/*
 * Copies presenter images into host-visible buffers and later turns the bytes into a PNG file, a
 * verdict on whether the picture is bright enough, or a raw file. The three readback functions
 * share one path: create a Readback, record the copy and then a host barrier into the caller's
 * command buffer, and move the Readback into a deferred scheduler job that reads and frees it. The
 * jobs rely on the scheduler running them only after the GPU has finished the copy. Screenshots
 * and the splash sample convert through ToRgba8, while raw dumps keep the texels as they are.
 */
#include "video_core/renderer_vulkan/presenter/vk_presenter_readback.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <stb_image_write.h>
#include <vk_mem_alloc.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/gpu_log.h"
#include "common/path_util.h"
#include "gpu/shim/overlay/overlay.h"
#include "runtime/gpu_services/gpu_services.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_frame.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// A host-visible buffer the GPU copies into; freed with the job that reads it, also when the
// job is dropped without running.
struct Readback {
    VmaAllocator allocator = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info{};

    Readback() = default;
    // The members already hold their defaults when the swap runs, so the source is left with a
    // null buffer and its destructor frees nothing.
    Readback(Readback&& other) noexcept { *this = std::move(other); }
    Readback& operator=(Readback&& other) noexcept {
        std::swap(allocator, other.allocator);
        std::swap(buffer, other.buffer);
        std::swap(allocation, other.allocation);
        std::swap(info, other.info);
        return *this;
    }
    ~Readback() { Release(); }
    // Clearing the handle makes a second call harmless: a job can release early, and the
    // destructor then finds nothing to free.
    void Release() {
        if (buffer) {
            vmaDestroyBuffer(allocator, buffer, allocation);
            buffer = VK_NULL_HANDLE;
        }
    }
    // The invalidate makes the CPU see what the GPU wrote when the memory is not host-coherent.
    // The pointer is good only until Release, as the mapping lives as long as the buffer.
    const void* Mapped() {
        vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
        return info.pMappedData;
    }
};

bool CreateReadback(const Instance& instance, uint64_t size, Readback& out) {
    const VkBufferCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
    };
    // The mapped flag fills info.pMappedData for the buffer's whole life, so nothing here maps or
    // unmaps. Random host access asks for memory that the CPU can read quickly.
    const VmaAllocationCreateInfo alloc{
        .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
    };
    out.allocator = instance.GetAllocator();
    // Vulkan does not allow a buffer of size zero, so that case fails before the call. After a
    // failure the handle is null and Release does nothing.
    if (size == 0 || vmaCreateBuffer(out.allocator, &info, &alloc, &out.buffer, &out.allocation,
                                     &out.info) != VK_SUCCESS) {
        out.buffer = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Has to be recorded after the copy. Waiting for the GPU to finish does not by itself make
// transfer writes visible to host reads.
void HostReadBarrier(vk::CommandBuffer cmd) {
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

void CopyWhole(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout layout, uint32_t width,
               uint32_t height, VkBuffer buffer) {
    // Row length and image height stay zero in the region, which means tightly packed rows: row y
    // starts at y * width * texel size. Only mip 0 of layer 0 is copied.
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    cmd.copyImageToBuffer(image, layout, vk::Buffer{buffer}, region);
}

// A format with no known block size counts as 4 bytes, so the buffer size does not collapse to
// zero. A 16-bit four-channel format gives 8.
uint64_t TexelBytes(uint32_t format) {
    const uint8_t bytes = vk::blockSize(static_cast<vk::Format>(format));
    return bytes ? bytes : 4;
}

// Luminance in cd/m2 of each 10-bit PQ code.
const std::array<float, 1024>& PqTable() {
    // Built on the first call, with the language guarding against two threads doing it at once.
    // Pixels then cost a lookup instead of two pow calls per channel.
    static const std::array<float, 1024> table = [] {
        std::array<float, 1024> t{};
        const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
        const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0,
                     c3 = 2392.0 / 4096.0 * 32.0;
        for (int i = 0; i < 1024; ++i) {
            const double n = std::min(i / 1023.0, 1.0);
            const double p = std::pow(n, 1.0 / m2);
            // Code 0 gives p = 0, and the clamp keeps the negative p - c1 out of pow, so the
            // result is 0. Code 1023 gives p = 1, where num and den are both 0.1640625, so the
            // result is 10000.
            const double num = std::max(p - c1, 0.0);
            const double den = std::max(c2 - c3 * p, 1e-6);
            t[i] = static_cast<float>(10000.0 * std::pow(num / den, 1.0 / m1));
        }
        return t;
    }();
    return table;
}

uint8_t HdrChannel(float nits) {
    const float v = std::max(nits, 0.0f) / 100.0f;
    const float t = std::clamp(2.0f * v / (v + 1.0f), 0.0f, 1.0f);
    const float s = t <= 0.0031308f ? 12.92f * t : 1.055f * std::pow(t, 1.0f / 2.4f) - 0.055f;
    return s < 0.0f ? 0 : static_cast<uint8_t>(std::min(s, 1.0f) * 255.0f + 0.5f);
}

} // namespace

// For the formats it handles, pixels must hold width * height texels of four bytes. A refused
// format returns before any texel is read. The source alpha is dropped, and is_hdr matters only
// for the 10-bit format.
bool ToRgba8(const void* pixels, uint32_t width, uint32_t height, uint32_t format, bool is_hdr,
             std::vector<uint8_t>& out) {
    const size_t count = size_t{width} * height;
    out.assign(count * 4, 0);
    const auto* in = static_cast<const uint8_t*>(pixels);
    switch (static_cast<vk::Format>(format)) {
    case vk::Format::eR8G8B8A8Unorm:
    // Unorm and sRGB share a branch because the stored bytes are copied as they are, with no
    // transfer curve applied.
    case vk::Format::eR8G8B8A8Srgb:
        for (size_t i = 0; i < count; ++i) {
            std::copy_n(in + i * 4, 3, &out[i * 4]);
            out[i * 4 + 3] = 255;
        }
        return true;
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        for (size_t i = 0; i < count; ++i) {
            out[i * 4 + 0] = in[i * 4 + 2];
            out[i * 4 + 1] = in[i * 4 + 1];
            out[i * 4 + 2] = in[i * 4 + 0];
            out[i * 4 + 3] = 255;
        }
        return true;
    case vk::Format::eA2B10G10R10UnormPack32:
        for (size_t i = 0; i < count; ++i) {
            uint32_t word;
            // memcpy reads the word without asking for alignment or breaking aliasing rules.
            std::memcpy(&word, in + i * 4, 4);
            // Red sits in the lowest ten bits, then green, then blue; the two alpha bits on top
            // are ignored.
            const uint32_t c[3] = {word & 0x3FF, (word >> 10) & 0x3FF, (word >> 20) & 0x3FF};
            if (is_hdr) {
                const auto& pq = PqTable();
                const float r = pq[c[0]], g = pq[c[1]], b = pq[c[2]];
                // Converts BT.2020 primaries to BT.709, which is only right on linear light, so
                // the PQ lookup comes first. Each row adds up to about 1, which keeps greys grey.
                // Saturated colours can come out negative, and HdrChannel clamps them.
                out[i * 4 + 0] = HdrChannel(1.6605f * r - 0.5876f * g - 0.0728f * b);
                out[i * 4 + 1] = HdrChannel(-0.1246f * r + 1.1329f * g - 0.0083f * b);
                out[i * 4 + 2] = HdrChannel(-0.0182f * r - 0.1006f * g + 1.1187f * b);
            } else {
                for (int k = 0; k < 3; ++k) {
                    // Adding 511, half of 1023, rounds to the nearest value: code 2 gives 1021 /
                    // 1023 = 0, code 3 gives 1276 / 1023 = 1, and 1023 gives 255.
                    out[i * 4 + k] = static_cast<uint8_t>((c[k] * 255 + 511) / 1023);
                }
            }
            out[i * 4 + 3] = 255;
        }
        return true;
    default:
        return false;
    }
}

std::string ScreenshotFileName(std::string_view prefix, std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the part below one second is kept, so two shots within the same second still get
    // different names.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        now.time_since_epoch()) % 1000;
    std::tm local{};
    // The _r form fills a local struct instead of one shared by the whole process, so other
    // threads can convert times meanwhile.
    localtime_r(&seconds, &local);
    const std::string serial = prefix.empty() ? std::string("duskrend") : std::string(prefix);
    char name[96];
    std::snprintf(name, sizeof(name), "%s_%04d%02d%02d_%02d%02d%02d_%03d.png", serial.c_str(),
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(ms.count()));
    return name;
}

std::string RawDumpPath(const char* folder, const char* name, int index, uint32_t width,
                        uint32_t height) {
    const char* base = folder && *folder ? folder : "out/dump";
    char path[512];
    // Name "frame", index 7 and 1920x1080 without a folder give
    // "out/dump/frame_007_1920x1080.raw".
    std::snprintf(path, sizeof(path), "%s/%s_%03d_%ux%u.raw", base, name, index, width, height);
    return path;
}

int32_t ReadDumpTrigger(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) {
        return 0;
    }
    int n = 0;
    // An empty file, text that is not a number, or a number below 1 asks for one frame, so merely
    // creating the file is enough.
    if (std::fscanf(file, "%d", &n) != 1 || n < 1) {
        n = 1;
    }
    std::fclose(file);
    // A request counts only once its file is gone; otherwise the same file would ask for a new
    // dump on each call.
    if (std::remove(path) != 0) {
        return 0;
    }
    return std::min(n, 64);
}

bool TakeScreenshotTrigger(const char* path) {
    std::error_code error;
    // The error_code overloads turn a filesystem error into false instead of an exception. remove
    // is true only when it deleted something, so one file gives one screenshot.
    return path && *path && std::filesystem::exists(path, error) &&
           std::filesystem::remove(path, error);
}

bool CountsAsGamePicture(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t rows) {
    uint64_t bright = 0;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        bright += std::max({rgba[i], rgba[i + 1], rgba[i + 2]}) > 40;
    }
    // Multiplying avoids the rounding of a division. For 1920 x 24 = 46080 pixels, 93 bright ones
    // pass (46500) and 92 do not (46000).
    return bright * 500 >= uint64_t{width} * rows;
}

void CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                       const Frame& frame) {
    Readback readback;
    // Sized by the frame's own texels: a format the conversion refuses may be wider than four
    // bytes.
    const uint64_t texel = TexelBytes(frame.format);
    if (!CreateReadback(instance, uint64_t{frame.width} * frame.height * texel, readback)) {
        LOG_ERROR("Render.Vulkan", "Screenshot: no memory for the readback");
        return;
    }
    CopyWhole(cmd, frame.image, vk::ImageLayout::eTransferSrcOptimal, frame.width, frame.height,
              readback.buffer);
    HostReadBarrier(cmd);

    // The error is not looked at here: if the folder cannot be made, opening the file fails in the
    // job, which reports it.
    std::error_code error;
    const std::filesystem::path folder = UserPathFor(UserPathKind::Screenshots);
    std::filesystem::create_directories(folder, error);
    // Named while recording, so the time is that of the capture and not of the later job.
    const std::string name =
        ScreenshotFileName(GameSerial(gpu_game_info()), std::chrono::system_clock::now());
    std::filesystem::path path = folder / std::filesystem::u8path(name);
    // The frame's fields are copied into the job, which keeps no reference to the frame and so
    // does not depend on it staying unchanged. The lambda is mutable because it releases the
    // readback itself.
    scheduler.DeferPriorityOperation(
        [readback = std::move(readback), width = frame.width, height = frame.height,
         format = frame.format, is_hdr = frame.is_hdr, path = std::move(path),
         name]() mutable {
            std::vector<uint8_t> pixels;
            const bool converted = ToRgba8(readback.Mapped(), width, height, format, is_hdr, pixels);
            // The pixels are converted into their own vector by now, so the buffer is freed before
            // the slow PNG encoding.
            readback.Release();
            if (!converted) {
                LOG_ERROR("Render.Vulkan", "Screenshot: unsupported format {}",
                          vk::to_string(static_cast<vk::Format>(format)));
                Overlay::ShowNotice("Screenshot failed: unsupported image format", 3000);
                return;
            }
            std::vector<uint8_t> png;
            stbi_write_png_compression_level = 6;
            // Encodes into memory first, so a failed encode leaves no file behind. The callback
            // can be called several times and has to append.
            const int encoded = stbi_write_png_to_func(
                [](void* context, void* data, int size) {
                    auto* out = static_cast<std::vector<uint8_t>*>(context);
                    const auto* bytes = static_cast<const uint8_t*>(data);
                    out->insert(out->end(), bytes, bytes + size);
                },
                &png, static_cast<int>(width), static_cast<int>(height), 4, pixels.data(),
                static_cast<int>(width * 4));
            bool written = false;
            if (encoded && !png.empty()) {
                std::ofstream file(path, std::ios::binary);
                if (file) {
                    file.write(reinterpret_cast<const char*>(png.data()),
                               static_cast<std::streamsize>(png.size()));
                    // Closed before the check because buffered bytes may reach the disk only now,
                    // and a full disk would otherwise go unnoticed.
                    file.close();
                    written = !file.fail();
                }
            }
            const std::string utf8 = PathToUtf8(path);
            if (written) {
                std::printf("Screenshot: %s (%ux%u)\n", utf8.c_str(), width, height);
                std::fflush(stdout);
                Overlay::ShowNotice("Screenshot saved: " + name, 3000);
            } else {
                LOG_ERROR("Render.Vulkan", "Screenshot: cannot write {}", utf8);
                Overlay::ShowNotice("Screenshot failed: cannot write the file", 3000);
            }
        });
}

// Reads back at most 24 full-width rows instead of the whole image. When there is nothing to
// sample or no buffer for it, the picture is reported as a game picture at once.
void SampleForSplash(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                     const Frame& frame) {
    const uint32_t rows = std::min(frame.height, 24u);
    Readback readback;
    const uint64_t texel = TexelBytes(frame.format);
    if (rows == 0 || !CreateReadback(instance, uint64_t{frame.width} * texel * rows, readback)) {
        Overlay::NoteGamePicture(true);
        return;
    }
    std::vector<vk::BufferImageCopy> regions(rows);
    for (uint32_t i = 0; i < rows; ++i) {
        // Takes the middle row of each of the equal bands. For height 1080 and 24 rows, i = 0
        // gives 22 and i = 23 gives 1057. Up to height 24 this is y = i, so each row is read once.
        const uint32_t y = static_cast<uint32_t>(uint64_t{frame.height} * (2 * i + 1) / (2 * rows));
        // The sampled rows are packed one after another, so the job can treat the buffer as a
        // picture of width x rows.
        regions[i] = vk::BufferImageCopy{
            .bufferOffset = uint64_t{i} * frame.width * texel,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageOffset = {0, static_cast<int32_t>(y), 0},
            .imageExtent = {frame.width, 1, 1},
        };
    }
    cmd.copyImageToBuffer(frame.image, vk::ImageLayout::eTransferSrcOptimal,
                          vk::Buffer{readback.buffer}, regions);
    HostReadBarrier(cmd);
    scheduler.DeferPriorityOperation([readback = std::move(readback), width = frame.width, rows,
                                      format = frame.format, is_hdr = frame.is_hdr]() mutable {
        std::vector<uint8_t> pixels;
        const bool converted = ToRgba8(readback.Mapped(), width, rows, format, is_hdr, pixels);
        readback.Release();
        // A refused format leaves the pixels zeroed, which would look dark, so the conversion
        // result is tested first and counts as a game picture.
        Overlay::NoteGamePicture(!converted || CountsAsGamePicture(pixels, width, rows));
    });
}

void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
             vk::Image image, vk::ImageLayout layout, uint32_t width, uint32_t height,
             const char* name, int index) {
    // Counts four bytes per texel, so the image must have a format of that size.
    const uint64_t size = uint64_t{width} * height * 4;
    Readback readback;
    if (!CreateReadback(instance, size, readback)) {
        return;
    }
    CopyWhole(cmd, image, layout, width, height, readback.buffer);
    // The job reads on the host: without this the copy's writes may not be visible to it.
    HostReadBarrier(cmd);
    // Built now, because name is only a pointer and need not live until the job runs.
    std::string path = RawDumpPath(std::getenv("DUSKREND_DUMP_DIR"), name, index, width, height);
    scheduler.DeferPriorityOperation(
        [readback = std::move(readback), size, path = std::move(path)]() mutable {
            const void* data = readback.Mapped();
            std::FILE* file = std::fopen(path.c_str(), "wb");
            bool written = false;
            if (file) {
                written = std::fwrite(data, 1, size, file) == size;
                // fclose comes first in the expression so the file is closed even after a short
                // write; an error while flushing also counts as a failed dump.
                written = std::fclose(file) == 0 && written;
            }
            if (!written) {
                std::printf("Frame dump cannot write %s\n", path.c_str());
                std::fflush(stdout);
            }
        });
}

} // namespace Vulkan
