#pragma once
// One frame of GPU work written to a text file on request: a flip arms the capture when the
// trigger path (DUSKREND_CAPTURE_TRIGGER) exists, the rasterizer's hooks record passes, draws,
// dispatches, textures and buffer contents, and the next pass into a display buffer ends the
// frame. Also the registry of the game's display buffers. The rasterizer tests State() before
// every hook, so an idle capture costs one load per hook site.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace VideoCore {
struct ImageInfo;
}

namespace FrameCapture {

enum class State : uint32_t { Idle = 0, Armed = 1, Capturing = 2 };

namespace Detail {
extern std::atomic<State> state;
}
// Read without a lock by every hook site.
inline State CurrentState() {
    return Detail::state.load(std::memory_order_relaxed);
}

// The four fields the capture copies from an image description.
struct ImageDesc {
    uint64_t address = 0;
    uint32_t format = 0;  // vk::Format value
    uint32_t width = 0;
    uint32_t height = 0;
};

struct TargetRecord {
    uint64_t address = 0;
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t asked_format = 0;
    uint32_t view_format = 0;
    bool operator==(const TargetRecord&) const = default;
};

struct TextureRecord {
    uint64_t address = 0;
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t asked_format = 0;
    uint32_t view_format = 0;
    bool written = false;
    bool operator==(const TextureRecord&) const = default;
};

struct Pass {
    bool is_compute = false;
    std::vector<TargetRecord> color_targets;
    TargetRecord depth_target;
    uint32_t work_count = 0;
    uint64_t index_total = 0;
    std::vector<uint64_t> shader_hashes;
    std::vector<TextureRecord> textures;
    std::string state_text;
    std::string note;
    std::vector<std::string> buffer_texts;
    std::vector<std::string> lines;
};

// The VideoOut driver's side.
void PollTrigger(uint64_t flip_address);
void RegisterDisplayBuffer(uint64_t address);
// Lock-free while at most 16 buffers are registered.
bool IsDisplayBuffer(uint64_t address);

// The rasterizer's side; every call below comes from one recording thread at a time.
void OnDraw();
// slots: one description per colour slot, null for an unbound slot; asked/view formats are
// used only when both are given.
void BeginPass(const ImageDesc* const* slots, uint32_t slot_count, const ImageDesc* depth,
               std::string state_text, const uint32_t* asked_formats,
               const uint32_t* view_formats);
void BeginPass(const VideoCore::ImageInfo* const* slots, uint32_t slot_count,
               const VideoCore::ImageInfo* depth, std::string state_text,
               const uint32_t* asked_formats, const uint32_t* view_formats);
void RecordDraw(uint64_t vs_hash, uint64_t ps_hash, uint32_t index_count, uint32_t instance_count,
                const char* suffix);
void AppendNote(const char* text);
void RecordDroppedDraw(const char* reason, uint64_t vs_hash, uint64_t ps_hash,
                       uint32_t index_count);
void RecordDispatch(uint64_t cs_hash, uint32_t x, uint32_t y, uint32_t z);
void RecordDroppedDispatch(const char* reason, uint64_t cs_hash, uint32_t x, uint32_t y,
                           uint32_t z);
void RecordTexture(const ImageDesc& image, bool written, uint32_t asked_format,
                   uint32_t view_format);
void RecordTexture(const VideoCore::ImageInfo& image, bool written, uint32_t asked_format,
                   uint32_t view_format);
// data may be null (then nothing is recorded); at most the first 1024 bytes are shown.
void RecordBuffer(uint64_t stage_hash, uint32_t slot, uint64_t address, const void* data,
                  uint64_t size);

// "-" for an empty record, else address, format name and size, with the asked and view
// formats when they differ from the image's.
std::string DescribeTarget(const TargetRecord& record);
// The Vulkan-Hpp name of a format value, "invalid ( <hex> )" for an unknown one.
std::string FormatName(uint32_t format);

} // namespace FrameCapture
