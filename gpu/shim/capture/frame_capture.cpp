/*
 * Turns the stream of rendering calls into a list of passes and hands it to the file writer. A
 * flip that finds the trigger path arms the capture; the next new pass into a lone display buffer
 * starts recording, and the following one ends it, writes the file and returns to Idle. Textures
 * and buffer texts arrive before the draw or dispatch that uses them, so they wait in pending
 * lists until that call attaches them to its pass.
 */
#include "gpu/shim/capture/frame_capture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "gpu/shim/capture/frame_capture_file.h"
#include "gpu/shim/capture/frame_capture_testing.h"

namespace FrameCapture {

namespace Detail {
// Shared by the flip side, which arms, and the recording side, which starts and ends the capture.
std::atomic<State> state{State::Idle};
}

namespace {

constexpr size_t kMaxShaderHashes = 8;
constexpr size_t kMaxPassTextures = 32;
constexpr size_t kMaxPendingTextures = 64;
constexpr size_t kMaxLines = 400;
constexpr uint32_t kBufferDumpDraws = 12;
// 1024 bytes are 256 floats, printed as 32 rows of eight.
constexpr uint64_t kBufferDumpBytes = 1024;
constexpr uint32_t kFirstBuffers = 16;

// The recording side's state: one recording thread at a time, so no lock.
struct Recording {
    std::vector<Pass> passes;
    std::vector<TextureRecord> pending_textures;
    std::vector<std::string> pending_buffer_texts;
    // Lets BeginPass go on with the last pass when the colour targets repeat. A dispatch clears
    // it, so drawing afterwards starts a new pass.
    bool graphics_pass_open = false;
    // Draws and dispatches together; set back to zero when a capture starts.
    uint32_t dropped = 0;
    // Survives from capture to capture, which keeps the names of two files written in the same
    // second apart.
    uint32_t file_counter = 0;
};
Recording recording;

// The flip side's state.
std::atomic<uint64_t> last_flip_address{0};
// The environment is read on the first poll only; a later change to the variable has no effect.
bool trigger_read = false;
std::optional<std::string> trigger_path;

// `first` repeats the first 16 entries of `all` for readers without the lock. Outside the test
// reset, a filled slot never changes, so a reader only needs a count that was published after the
// slot was written.
struct Registry {
    std::mutex mutex;
    std::vector<uint64_t> all;
    std::array<uint64_t, kFirstBuffers> first{};
    std::atomic<uint32_t> first_count{0};
    // Lets a miss among exactly 16 buffers skip the lock too.
    std::atomic<uint32_t> total{0};
};
Registry registry;

void SetState(State state) {
    Detail::state.store(state, std::memory_order_relaxed);
}

void ClearPending() {
    recording.pending_textures.clear();
    recording.pending_buffer_texts.clear();
}

TargetRecord RecordOf(const ImageDesc& image) {
    return {.address = image.address, .format = image.format, .width = image.width,
            .height = image.height};
}

// Keeps the first eight distinct hashes in order of appearance; a repeated or ninth hash is
// ignored.
void AddShaderHash(Pass& pass, uint64_t hash) {
    if (pass.shader_hashes.size() < kMaxShaderHashes &&
        std::find(pass.shader_hashes.begin(), pass.shader_hashes.end(), hash) ==
            pass.shader_hashes.end()) {
        pass.shader_hashes.push_back(hash);
    }
}

// Records are equal only if all their fields match, so an image both sampled and written in one
// pass is listed twice. The pending list is emptied even when the pass is full, or the leftovers
// would show up with the next draw.
void AttachPendingTextures(Pass& pass) {
    for (const TextureRecord& texture : recording.pending_textures) {
        if (pass.textures.size() < kMaxPassTextures &&
            std::find(pass.textures.begin(), pass.textures.end(), texture) ==
                pass.textures.end()) {
            pass.textures.push_back(texture);
        }
    }
    recording.pending_textures.clear();
}

// Buffer contents go only to a pass's first draws or dispatches, to keep a capture small.
void AttachPendingBufferTexts(Pass& pass) {
    // The caller has already counted the current draw or dispatch: the 12th still keeps its texts,
    // the 13th loses them.
    if (pass.work_count <= kBufferDumpDraws) {
        for (std::string& text : recording.pending_buffer_texts) {
            pass.buffer_texts.push_back(std::move(text));
        }
    }
    recording.pending_buffer_texts.clear();
}

// Past 400 lines the text is dropped without a mark, while the pass's counters keep rising.
void AddLine(Pass& pass, std::string line) {
    if (pass.lines.size() < kMaxLines) {
        pass.lines.push_back(std::move(line));
    }
}

// The caller must hold the registry's mutex, since `all` may reallocate while another thread
// registers.
bool InRegistry(uint64_t address) {
    return std::find(registry.all.begin(), registry.all.end(), address) != registry.all.end();
}

void EndCapture() {
    // The address is that of the latest flip polled so far. The counter is raised before use, so
    // the first file gets number 1.
    WriteCaptureFile(recording.passes, last_flip_address.load(std::memory_order_relaxed),
                     recording.dropped, ++recording.file_counter);
    // With no passes left, BeginPass cannot continue an old one, whatever graphics_pass_open says.
    recording.passes.clear();
    ClearPending();
    SetState(State::Idle);
}

} // namespace

void PollTrigger(uint64_t flip_address) {
    // Stored on every flip, before the early returns, because the file's header needs it even when
    // this poll arms nothing.
    last_flip_address.store(flip_address, std::memory_order_relaxed);
    if (!trigger_read) {
        trigger_read = true;
        if (const char* value = std::getenv("DUSKREND_CAPTURE_TRIGGER")) {
            trigger_path = value;
        }
    }
    if (CurrentState() != State::Idle || !trigger_path) {
        return;
    }
    // The error_code overloads keep a file system error from throwing into the flip.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::status(*trigger_path, error))) {
        return;
    }
    // A trigger that cannot be removed arms again after this capture: accepted.
    std::filesystem::remove(*trigger_path, error);
    SetState(State::Armed);
    std::printf("Frame capture: armed\n");
    std::fflush(stdout);
}

void RegisterDisplayBuffer(uint64_t address) {
    std::scoped_lock lock{registry.mutex};
    if (InRegistry(address)) {
        return;
    }
    registry.all.push_back(address);
    registry.total.store(static_cast<uint32_t>(registry.all.size()), std::memory_order_release);
    const uint32_t count = registry.first_count.load(std::memory_order_relaxed);
    if (count < kFirstBuffers) {
        // The address goes in before the count is released, so a reader that acquires the new
        // count also sees the address.
        registry.first[count] = address;
        registry.first_count.store(count + 1, std::memory_order_release);
    }
}

bool IsDisplayBuffer(uint64_t address) {
    const uint32_t count = registry.first_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        if (registry.first[i] == address) {
            return true;
        }
    }
    // Up to 16 buffers, `first` is the complete list and a miss is final. With 17 registered,
    // count stays 16 but total is 17, so a miss must search `all` under the lock.
    if (count < kFirstBuffers || registry.total.load(std::memory_order_acquire) <= kFirstBuffers) {
        return false;
    }
    std::scoped_lock lock{registry.mutex};
    return InRegistry(address);
}

void OnDraw() {}

void BeginPass(const ImageDesc* const* slots, uint32_t slot_count, const ImageDesc* depth,
               std::string state_text, const uint32_t* asked_formats,
               const uint32_t* view_formats) {
    // An unbound slot keeps its default record, so slot positions survive for the comparison with
    // the last pass and for the file.
    std::vector<TargetRecord> colors(slot_count);
    for (uint32_t i = 0; i < slot_count; ++i) {
        if (slots[i]) {
            colors[i] = RecordOf(*slots[i]);
            if (asked_formats && view_formats) {
                colors[i].asked_format = asked_formats[i];
                colors[i].view_format = view_formats[i];
            }
        }
    }
    bool presented = false;
    {
        std::scoped_lock lock{registry.mutex};
        // One lock covers all the slots. A display buffer in any slot sets the flag, but only a
        // pass with a single colour slot can start or end a frame.
        for (uint32_t i = 0; i < slot_count; ++i) {
            presented = presented || (slots[i] && InRegistry(slots[i]->address));
        }
    }
    const bool single = slot_count == 1;
    std::vector<Pass>& passes = recording.passes;
    // Binding the same colours again is not a frame boundary. If only the depth target changes on
    // the display buffer, the capture goes on, yet a new pass is added below.
    const bool continues = recording.graphics_pass_open && !passes.empty() &&
                           !passes.back().is_compute && passes.back().color_targets == colors;
    if (!continues && presented && single) {
        // The pass that ends the capture belongs to the next frame and is not recorded.
        if (CurrentState() == State::Capturing) {
            EndCapture();
            return;
        }
        if (CurrentState() == State::Armed) {
            passes.clear();
            recording.dropped = 0;
            recording.graphics_pass_open = false;
            SetState(State::Capturing);
        }
    }
    if (CurrentState() != State::Capturing) {
        // RecordTexture and RecordBuffer store without looking at the state, so their lists must
        // be emptied here or they would grow while no capture runs.
        ClearPending();
        return;
    }
    const TargetRecord depth_record = depth ? RecordOf(*depth) : TargetRecord{};
    if (continues && passes.back().depth_target == depth_record) {
        return;
    }
    Pass& pass = passes.emplace_back();
    pass.color_targets = std::move(colors);
    pass.depth_target = depth_record;
    pass.state_text = std::move(state_text);
    recording.graphics_pass_open = true;
}

void RecordDraw(uint64_t vs_hash, uint64_t ps_hash, uint32_t index_count, uint32_t instance_count,
                const char* suffix) {
    if (CurrentState() != State::Capturing || recording.passes.empty() ||
        recording.passes.back().is_compute) {
        return;
    }
    Pass& pass = recording.passes.back();
    ++pass.work_count;
    // An instance count of 0 is counted and shown as 1. The product is taken in 64 bits: 300
    // indices with 4 instances add 1200.
    const uint32_t instances = std::max(instance_count, 1u);
    pass.index_total += uint64_t{index_count} * instances;
    AddLine(pass, fmt::format("draw    vs {:016x} ps {:016x} indices {} x{}{}", vs_hash, ps_hash,
                              index_count, instances, suffix ? suffix : ""));
    AddShaderHash(pass, vs_hash);
    AddShaderHash(pass, ps_hash);
    AttachPendingTextures(pass);
    AttachPendingBufferTexts(pass);
}

// Needs no state test, since passes exist only during a capture. The text is joined on without a
// separator, so the caller must bring its own.
void AppendNote(const char* text) {
    if (!recording.passes.empty() && text) {
        recording.passes.back().note += text;
    }
}

void RecordDroppedDraw(const char* reason, uint64_t vs_hash, uint64_t ps_hash,
                       uint32_t index_count) {
    if (CurrentState() != State::Capturing || recording.passes.empty()) {
        return;
    }
    // What was bound for this draw must not be shown with the next one.
    ClearPending();
    // The draw leaves a line in the last pass but does not raise that pass's work_count or
    // index_total.
    ++recording.dropped;
    AddLine(recording.passes.back(), fmt::format("DROPPED vs {:016x} ps {:016x} indices {}: {}",
                                                 vs_hash, ps_hash, index_count,
                                                 reason ? reason : ""));
}

void RecordDispatch(uint64_t cs_hash, uint32_t x, uint32_t y, uint32_t z) {
    if (CurrentState() != State::Capturing) {
        ClearPending();
        return;
    }
    std::vector<Pass>& passes = recording.passes;
    // Dispatches of one shader in a row share a pass: three of them give work_count 3, with the
    // note still showing the group counts of the first.
    if (!passes.empty() && passes.back().is_compute && !passes.back().shader_hashes.empty() &&
        passes.back().shader_hashes.front() == cs_hash) {
        ++passes.back().work_count;
    } else {
        Pass& pass = passes.emplace_back();
        pass.is_compute = true;
        pass.work_count = 1;
        pass.shader_hashes.push_back(cs_hash);
        pass.note = fmt::format("groups {}x{}x{}", x, y, z);
    }
    AttachPendingTextures(passes.back());
    AttachPendingBufferTexts(passes.back());
    recording.graphics_pass_open = false;
}

void RecordDroppedDispatch(const char* reason, uint64_t cs_hash, uint32_t x, uint32_t y,
                           uint32_t z) {
    if (CurrentState() != State::Capturing) {
        return;
    }
    ++recording.dropped;
    // A dropped dispatch gets a pass of its own with work_count 0, which keeps its place in the
    // order of the frame.
    Pass& pass = recording.passes.emplace_back();
    pass.is_compute = true;
    pass.shader_hashes.push_back(cs_hash);
    pass.note = fmt::format("groups {}x{}x{}", x, y, z);
    pass.lines.push_back(fmt::format("DROPPED dispatch: {}", reason ? reason : ""));
    ClearPending();
    recording.graphics_pass_open = false;
}

void RecordTexture(const ImageDesc& image, bool written, uint32_t asked_format,
                   uint32_t view_format) {
    // Further textures are ignored until the list is next emptied.
    if (recording.pending_textures.size() >= kMaxPendingTextures) {
        return;
    }
    recording.pending_textures.push_back({.address = image.address, .format = image.format,
                                          .width = image.width, .height = image.height,
                                          .asked_format = asked_format,
                                          .view_format = view_format, .written = written});
}

void RecordBuffer(uint64_t stage_hash, uint32_t slot, uint64_t address, const void* data,
                  uint64_t size) {
    if (!data) {
        return;
    }
    std::string text =
        fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage_hash, slot,
                    address, size);
    // Whole floats only: 10 bytes give 2 values, 5000 bytes are cut to 1024 and give 256.
    const uint64_t values = std::min(size, kBufferDumpBytes) / sizeof(float);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint64_t i = 0; i < values; ++i) {
        if (i % 8 == 0) {
            fmt::format_to(std::back_inserter(text), "\n    [{:3}]", i);
        }
        float value;
        // Copied bytewise because the buffer's address need not be aligned for a float.
        std::memcpy(&value, bytes + i * sizeof(float), sizeof(float));
        fmt::format_to(std::back_inserter(text), " {:12.6g}", value);
    }
    recording.pending_buffer_texts.push_back(std::move(text));
}

void ResetForTesting(bool clear_registry) {
    recording = Recording{};
    SetState(State::Idle);
    last_flip_address.store(0, std::memory_order_relaxed);
    trigger_read = false;
    trigger_path.reset();
    if (clear_registry) {
        std::scoped_lock lock{registry.mutex};
        registry.all.clear();
        // The addresses in `first` may stay, as no reader looks past the count.
        registry.first_count.store(0, std::memory_order_release);
        registry.total.store(0, std::memory_order_release);
    }
}

// Refers to the live list: the end of a capture empties it, so tests must look before that.
const std::vector<Pass>& PassesForTesting() {
    return recording.passes;
}

size_t PendingTexturesForTesting() {
    return recording.pending_textures.size();
}

size_t PendingBufferTextsForTesting() {
    return recording.pending_buffer_texts.size();
}

uint32_t FileCounterForTesting() {
    return recording.file_counter;
}

} // namespace FrameCapture
