#pragma once
// Readbacks of presenter pictures: screenshots, the splash's game-picture sample and raw image
// dumps. The copy rides in the command buffer being built; the CPU work runs later on the
// scheduler's priority thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

class Instance;
class Scheduler;
struct Frame;

// 8-bit RGBA with alpha 255 from 4-byte texels of format; false (out zero-filled) for a format
// it cannot convert.
bool ToRgba8(const void* pixels, uint32_t width, uint32_t height, uint32_t format, bool is_hdr,
             std::vector<uint8_t>& out);

// "<prefix>_YYYYMMDD_HHMMSS_mmm.png" in local time; prefix "duskrend" when empty.
std::string ScreenshotFileName(std::string_view prefix, std::chrono::system_clock::time_point now);

// "<folder>/<name>_<index>_<width>x<height>.raw"; folder "out/dump" when null or empty.
std::string RawDumpPath(const char* folder, const char* name, int index, uint32_t width,
                        uint32_t height);

// Frames a trigger file asks to dump (1 to 64), once the file is deleted; 0 while it cannot be
// read or deleted (then it stays to be tried again).
int32_t ReadDumpTrigger(const char* path);
// True when the trigger file existed and was deleted: one screenshot is asked for.
bool TakeScreenshotTrigger(const char* path);

// At least one pixel in 500 has a colour channel above 40.
bool CountsAsGamePicture(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t rows);

// The frame's image is in TRANSFER_SRC_OPTIMAL.
void CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                       const Frame& frame);
void SampleForSplash(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                     const Frame& frame);
// The image is in layout and readable by transfers.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
             vk::Image image, vk::ImageLayout layout, uint32_t width, uint32_t height,
             const char* name, int index);

} // namespace Vulkan
