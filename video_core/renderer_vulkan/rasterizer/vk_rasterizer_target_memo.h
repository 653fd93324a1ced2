#pragma once
// The two memo levels that find a draw's colour and depth target images without a texture-cache
// search (a per-slot last key and a 64-entry table indexed by a hash of the target registers),
// and the render-state memo that reuses the last pass description while nothing changed.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"
#include "video_core/texture_cache/image_request.h"

namespace Vulkan {

// The registers that identify one target, as 32-bit words; length in bytes (68 for a colour
// target, 56 for the depth target). Unused words stay 0.
struct TargetMemoKey {
    std::array<uint32_t, 18> words{};
    uint32_t length = 0;
    bool operator==(const TargetMemoKey&) const = default;
};

// u32 1, the 15 registers of colour block `slot`, `color_hints[slot]`.
TargetMemoKey ColorTargetMemoKey(const AmdGpu::Liverpool::Regs& regs, uint32_t slot);
// u32 2, DB_Z_INFO..DB_DEPTH_SLICE, DB_DEPTH_VIEW, DB_DEPTH_CONTROL, the HTile address (u64),
// `depth_hint`.
TargetMemoKey DepthTargetMemoKey(const AmdGpu::Liverpool::Regs& regs);
// The table entry of a key: a 64-bit multiply-xor hash over its little-endian 64-bit words.
uint32_t TargetMemoIndex(const TargetMemoKey& key);

// The texture cache as the memo sees it; the rasterizer gives the real one, tests a double.
class TargetMemoOps {
public:
    virtual ~TargetMemoOps() = default;
    virtual uint64_t Generation() = 0;
    virtual uint32_t FindImage(VideoCore::ImageRequest& request) = 0;
    // Marks the image used at the scheduler's current tick.
    virtual void MarkUsed(uint32_t id) = 0;
};

class RenderTargetMemo {
public:
    static constexpr uint32_t Slots = 9; // colour 0-7, depth
    static constexpr uint32_t Entries = 64;
    static constexpr uint64_t InvalidGeneration = ~0ULL;

    struct Counters {
        uint64_t last_key_hits = 0;
        uint64_t memo_hits = 0;
        uint64_t searches = 0;
    };

    // The image id of `slot`'s target with `key`; `request` ends as the slot's description.
    // `build` fills the description when the memos miss; `bypass` searches every time.
    uint32_t Lookup(uint32_t slot, const TargetMemoKey& key, VideoCore::ImageRequest& request,
                    const std::function<void(VideoCore::ImageRequest&)>& build,
                    TargetMemoOps& ops, bool bypass);
    // The slot's last key no longer holds (its image was replaced).
    void InvalidateSlot(uint32_t slot);

    // The image ids a whole lookup appended, in order. A later lookup of the same file with its
    // serial unchanged, the same pipeline mask, targets record and cache generation, and no slot
    // invalidated since, finds the same ids without reading a register.
    struct Repeat {
        const AmdGpu::Liverpool::Regs* file = nullptr;
        uint64_t serial = 0;
        uint32_t pipeline_mask = 0;
        const void* targets = nullptr;
        uint64_t generation = InvalidGeneration;
        // Plain fields a writer may set without bumping the serial: compared themselves.
        std::array<uint32_t, AmdGpu::Liverpool::NumColorTargets> color_hints{};
        uint32_t depth_hint = 0;
        std::array<uint32_t, Slots> ids{};
        uint32_t count = 0;
    };
    const Repeat* FindRepeat(const AmdGpu::Liverpool::Regs& regs, uint32_t pipeline_mask,
                             const void* targets, uint64_t generation) const {
        const bool same = repeat.file == &regs && repeat.serial == regs.serial.value &&
                          repeat.pipeline_mask == pipeline_mask && repeat.targets == targets &&
                          repeat.generation == generation &&
                          repeat.color_hints == regs.color_hints &&
                          repeat.depth_hint == regs.depth_hint;
        return same ? &repeat : nullptr;
    }
    void NoteRepeat(const Repeat& whole) { repeat = whole; }
    // A repeat answers each of its slots as that slot's last key would have.
    void CountRepeat(uint32_t slots) { counters.last_key_hits += slots; }
    void ForgetRepeat() { repeat.file = nullptr; }

    const Counters& Stats() const { return counters; }

private:
    struct LastKey {
        TargetMemoKey key;
        uint64_t generation = InvalidGeneration;
        uint32_t image_id = 0xFFFFFFFF;
    };
    struct Entry {
        TargetMemoKey key;
        uint64_t generation = InvalidGeneration;
        uint32_t image_id = 0xFFFFFFFF;
        VideoCore::ImageRequest request;
    };
    std::array<LastKey, Slots> last{};
    std::array<Entry, Entries> entries{};
    Counters counters;
    Repeat repeat;
};

// What the render-state memo checks besides its own key and state.
struct RenderStateMemoCheck {
    // Bit 44 of the disabled-optimisations mask or an active frame capture.
    bool bypass = false;
    // The scheduler's open pass, null when none.
    const RenderState* current = nullptr;
    uint32_t db_render_control = 0;
    // Every bound target image, once touched, has neither flag bit 0 nor bit 2 set.
    bool images_clean = true;
    // The serial of the scheduler's open pass (Scheduler::PassSerial).
    uint64_t pass_serial = 0;
};

// Everything a render-target key is made from: equal inputs make an equal key. The targets
// record's version counts the rewrites of its slots' images and views; the register file's
// serial covers the registers the key reads.
struct RenderKeyInputs {
    const AmdGpu::Liverpool::Regs* file = nullptr;
    uint64_t serial = 0;
    const void* targets = nullptr;
    uint64_t targets_version = 0;
    uint64_t generation = 0;
    uint32_t color_mask = 0;
    uint8_t pipeline_flags = 0;
    bool depth_written = false;
    bool depth_sampled = false;
    std::array<uint8_t, 8> sample_counts{};
    bool operator==(const RenderKeyInputs&) const = default;
};

class RenderStateMemo {
public:
    // A draw's target images: eight colour targets and the depth target.
    static constexpr size_t kTargetImages = 9;
    // The kept key while it is valid and was made from these inputs: no new key is needed.
    const RenderTargetKey* HeldKey(const RenderKeyInputs& inputs) const {
        return valid && inputs_known && key_inputs == inputs ? &key : nullptr;
    }
    // Inputs that made a key found equal to the kept one (by the last Find): they make the
    // kept key too.
    void AdoptInputs(const RenderKeyInputs& inputs) {
        key_inputs = inputs;
        inputs_known = valid;
    }
    // The memoised state on a hit (counted), null on a miss (counted; the memo is invalid).
    const RenderState* Find(const RenderTargetKey& key, const RenderStateMemoCheck& check);
    // Keeps a freshly begun state unless the pass reads its own target or clears an attachment;
    // `inputs`, when given, are what `key` was made from.
    void Store(const RenderTargetKey& key, const RenderState& state, bool feedback_loop,
               const RenderKeyInputs* inputs = nullptr);
    void Invalidate() {
        valid = false;
        confirmed = false;
        repeat_valid = false;
    }
    // After a hit by the kept key with every target image clean and already seen under this
    // draw's lock: the same pass and the same clean images hit again with no key comparison
    // and no image walk. `ids` are those images, in the order they were seen.
    void NoteHitRepeat(uint64_t pass_serial, std::span<const uint32_t> ids);
    // The memoised state (counted as a hit) when the held key's inputs, the open pass of the
    // noted serial and the seen images all repeat; null otherwise, and the memo is unchanged.
    const RenderState* FindHitRepeat(const RenderKeyInputs& inputs,
                                     const RenderStateMemoCheck& check,
                                     std::span<const uint32_t> ids);

    uint64_t Hits() const { return hits; }
    uint64_t Misses() const { return misses; }
    // The statistics are printed when hits + misses + 1 is a multiple of this.
    static constexpr uint64_t StatsPeriod = 262144;
    bool StatsDue() const { return (hits + misses + 1) % StatsPeriod == 0; }
    void ResetStats() { hits = misses = 0; }

private:
    // The scheduler's open pass holds the memoised state.
    bool SamePass(const RenderStateMemoCheck& check);

    bool valid = false;
    // The open pass of this serial was found to hold the memoised state: the same pass needs no
    // byte comparison.
    bool confirmed = false;
    uint64_t confirmed_serial = 0;
    RenderTargetKey key{};
    bool inputs_known = false;
    RenderKeyInputs key_inputs{};
    RenderState state{};
    bool repeat_valid = false;
    uint64_t repeat_pass = 0;
    std::array<uint32_t, kTargetImages> repeat_ids{};
    uint32_t repeat_count = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
};

// Whether a begun pass clears any attachment at its start.
bool RenderStateClears(const RenderState& state);

struct TextureSetMemoCounters {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t other_key = 0;
    uint64_t generation = 0;
    uint64_t image_check = 0;
    uint64_t other = 0;
};
// The two statistics lines of the render-state and texture-set memos.
std::string RenderStateMemoStatsText(uint64_t hits, uint64_t misses,
                                     const TextureSetMemoCounters& sets);

} // namespace Vulkan
