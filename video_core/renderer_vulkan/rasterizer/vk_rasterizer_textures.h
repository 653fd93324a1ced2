#pragma once
// The pieces of texture and sampler binding that need no device: T# decoding and validation,
// the image key of a T#, the texture-view memo (T# and view flags -> ready image description
// and the image last found for it), the texture-set memo of whole stages, the layout a bound
// texture or depth target is moved to, and the fixed-capacity per-draw lists.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/texture_cache/image_request.h"

namespace Vulkan {

using Tsharp = std::array<uint32_t, 8>;
inline constexpr uint32_t kNoImageId = 0xFFFFFFFF;
inline constexpr uint64_t kNoLayoutSerial = ~uint64_t{0};

// ---- T# decoding.
enum class TsharpKind : uint8_t { Valid = 0, Null = 1, Invalid = 2 };
struct TsharpFields {
    uint64_t address = 0;
    uint32_t data_format = 0;   // remapped
    uint32_t number_format = 0; // remapped
    TsharpKind kind = TsharpKind::Null;
    bool operator==(const TsharpFields&) const = default;
};
// The data and number format a T# is read with.
std::pair<uint32_t, uint32_t> RemapTsharpFormats(uint32_t data_format, uint32_t number_format);
TsharpFields DecodeTsharp(const Tsharp& tsharp);
// The warning an invalid T# is rejected with.
std::string TsharpRejection(const Tsharp& tsharp, const TsharpFields& fields);
// Decodes and logs the rejection of an invalid T# (warning, "Render.Vulkan").
TsharpFields CheckTsharp(const Tsharp& tsharp);

// How a shader stage uses an image resource.
struct TextureViewFlags {
    bool written = false;
    bool depth = false;
    bool array = false;
    bool fourth = false; // a cube read as a 2D array
};
constexpr uint32_t TextureViewKey(const TextureViewFlags& f) {
    return uint32_t{f.written} + 2 * uint32_t{f.depth} + 4 * uint32_t{f.array} +
           8 * uint32_t{f.fourth};
}
// The 64-bit key of a T# under its use (the prepared draws compute the same).
uint64_t TsharpImageKey(const Tsharp& tsharp, const TextureViewFlags& flags);

// Views a resource of bind kind 0 (one view), 1 (one per mip) or 2 (one fixed mip) needs; 0 for
// a per-mip T# whose last level lies below its base.
uint32_t TextureViewCount(uint32_t bind_kind, const Tsharp& tsharp);

// The image and view description of a T#; false (with one warning naming why) when the words
// cannot describe an image, which is then bound as the null image.
bool BuildTextureRequest(const Tsharp& tsharp, const TextureViewFlags& flags,
                         VideoCore::ImageRequest& request);

// ---- Texture-view memo.
struct TextureViewEntry {
    Tsharp tsharp{};
    uint32_t view_key = kNoImageId; // none yet
    bool usable = false;            // the description could be built
    VideoCore::ImageRequest request;
    // The image the texture cache found for the request at a registration generation.
    uint64_t remembered_generation = ~uint64_t{0};
    uint32_t remembered_image = kNoImageId;
    VideoCore::ImageRequest remembered_request;
    uint64_t claim = 0;
    uint64_t lru = 0;
    VideoCore::BindingViewCache view_cache{};
};

class TextureViewMemo {
public:
    static constexpr uint32_t kSets = 2048;
    static constexpr uint32_t kWays = 2;
    static constexpr uint32_t kOverflow = 64;
    // Bit 5 of the disabled-optimisations mask: no entry is ever reused.
    static constexpr uint64_t kDisableBit = 1ull << 5;

    TextureViewMemo();
    ~TextureViewMemo();
    TextureViewMemo(const TextureViewMemo&) = delete;
    TextureViewMemo& operator=(const TextureViewMemo&) = delete;

    // Starts a bind pass: new claims, an empty overflow pool.
    void BeginPass();
    uint64_t Pass() const { return pass; }
    // The entry for the T# under its use, built when it does not hold them; null when both ways
    // are claimed in this pass and the overflow pool is used up.
    TextureViewEntry* Find(const Tsharp& tsharp, const TextureViewFlags& flags, uint64_t image_key,
                           uint64_t disabled_mask);
    bool IsClaimed(const TextureViewEntry& entry) const { return entry.claim == pass; }
    void Claim(TextureViewEntry& entry) { entry.claim = pass; }
    uint32_t OverflowUsed() const { return overflow_used; }
    bool IsOverflow(const TextureViewEntry* entry) const;
    TextureViewEntry& Way(uint32_t set, uint32_t way) { return (*sets)[set][way]; }

private:
    std::unique_ptr<std::array<std::array<TextureViewEntry, kWays>, kSets>> sets;
    std::unique_ptr<std::array<TextureViewEntry, kOverflow>> overflow;
    uint32_t overflow_used = 0;
    uint64_t pass = 0;
    uint64_t stamp = 0;
};

// One sampler a stage binds: its S# and how it is read.
struct SamplerUse {
    std::array<uint32_t, 4> ssharp{};
    float lod_bias = 0.0f;
    uint32_t compare = 0;
    bool operator==(const SamplerUse&) const = default;
};

// ---- Texture-set memo: a whole stage's bindings while its T#s and images are unchanged.
// A small index of compact tags (one cache line a bucket) points into a pool of slots laid out
// hot fields first, with room for a few images and samplers in the slot itself; a stage with more
// keeps the rest in an extension the slot owns. The pool is small and filled in order, so the
// sets a frame repeats share a few pages instead of striding a large table.
class TextureSetMemo {
public:
    static constexpr uint32_t kSlots = 2048;
    static constexpr uint32_t kBuckets = 1024;
    static constexpr uint32_t kWays = 8;
    static constexpr uint32_t kMaxImages = 16;
    static constexpr uint32_t kMaxSamplers = 8;
    // Images and samplers a slot holds without its extension.
    static constexpr uint32_t kInlineImages = 4;
    static constexpr uint32_t kInlineSamplers = 4;
    static constexpr uint32_t kNoPosition = 0xFFFFFFFF;
    struct Record {
        uint32_t image = kNoImageId;
        vk::ImageLayout layout{}; // as a hit last left it
        vk::ImageView view{};
        const void* backing = nullptr;
        VideoCore::SubresourceRange range{};
    };
    // Images of the next set whose lines are loaded ahead.
    static constexpr uint32_t kAheadImages = 2;
    // The set bound after this one last time, and where its first images live: a frame that
    // repeats its order of sets finds that set's lines loaded when it gets there.
    struct Ahead {
        uint32_t slot = kNoPosition;
        uint32_t bucket = 0;
        uint32_t stores = 0; // that slot's stores when the hints were taken
        uint32_t image_count = 0;
        std::array<const void*, kAheadImages> images{};
        std::array<const void*, kAheadImages> backings{};
    };
    struct Wide {
        std::array<uint64_t, kMaxImages> image_keys{};
        std::array<Record, kMaxImages> records{};
        std::array<SamplerUse, kMaxSamplers> sampler_uses{};
        std::array<vk::Sampler, kMaxSamplers> samplers{};
    };
    struct alignas(64) Slot {
        // What a lookup compares: one cache line.
        uint64_t key = 0;
        const void* stage = nullptr;
        uint64_t generation = ~uint64_t{0};
        uint32_t count = 0;     // records stored; 0 until the set is stored
        uint32_t key_count = 0; // image keys held
        std::array<uint64_t, kInlineImages> inline_keys{};
        // What a hit binds.
        uint64_t touch_tick = 0; // the cache tick its images were last marked used at
        // The layout serial after a hit's transitions: while it holds, they would be no-ops.
        uint64_t layout_serial = kNoLayoutSerial;
        std::array<Record, kInlineImages> inline_records{};
        // The stage's samplers as last found, while the sampler cache's epoch stays.
        uint64_t sampler_epoch = 0;
        uint64_t sampler_tick = 0; // the cache tick they were last marked used at
        uint32_t sampler_count = 0;
        bool samplers_known = false;
        // Set by a hit, cleared as the pool's clock passes: a slot in use is kept.
        bool referenced = false;
        std::array<SamplerUse, kInlineSamplers> inline_sampler_uses{};
        std::array<vk::Sampler, kInlineSamplers> inline_samplers{};
        // Where the index points at this slot (bucket * kWays + way), or kNoPosition.
        uint32_t position = kNoPosition;
        std::unique_ptr<Wide> wide;
        Ahead next;
        uint32_t stores = 0; // counts Store: hints taken before it are stale

        uint64_t* ImageKeys() {
            return key_count <= kInlineImages ? inline_keys.data() : wide->image_keys.data();
        }
        const uint64_t* ImageKeys() const {
            return key_count <= kInlineImages ? inline_keys.data() : wide->image_keys.data();
        }
        std::span<Record> Records() {
            return {key_count <= kInlineImages ? inline_records.data() : wide->records.data(),
                    count};
        }
        SamplerUse* SamplerUses() {
            return sampler_count <= kInlineSamplers ? inline_sampler_uses.data()
                                                    : wide->sampler_uses.data();
        }
        vk::Sampler* Samplers() {
            return sampler_count <= kInlineSamplers ? inline_samplers.data()
                                                    : wide->samplers.data();
        }
        // Sets the sampler count, with room for that many.
        void HoldSamplers(uint32_t n);
    };
    struct Counters {
        uint64_t hits = 0;
        uint64_t misses = 0;
        uint64_t other_key = 0;
        uint64_t generation = 0;
        uint64_t image_check = 0;
        uint64_t other = 0;
    };
    enum class Answer : uint8_t { Refused, Hit, Miss };
    struct Lookup {
        Answer answer = Answer::Refused;
        Slot* slot = nullptr; // the hit slot, or the slot a miss hands back to be filled
    };
    // What makes a stage ineligible, decided by the caller.
    struct StageFacts {
        const void* stage = nullptr;
        uint32_t image_count = 0;
        bool disabled = false;     // mask bit 45 or a frame capture
        bool plain_images = true;  // no written image and every bind kind 0
    };
    static constexpr uint64_t kDisableBit = 1ull << 45;
    using KeyFunction = uint64_t (*)(const void* stage, std::span<const uint64_t> image_keys);

    TextureSetMemo();
    ~TextureSetMemo();
    TextureSetMemo(const TextureSetMemo&) = delete;
    TextureSetMemo& operator=(const TextureSetMemo&) = delete;

    static uint64_t Key(const void* stage, std::span<const uint64_t> image_keys);
    // Starts loading the index line a later Find of this set reads: a set that repeats every
    // few dozen draws has left the caches by then.
    void Prefetch(const void* stage, std::span<const uint64_t> image_keys) const;
    // A refusal touches no slot; a miss is counted by reason and leaves the slot incomplete.
    Lookup Find(const StageFacts& facts, std::span<const uint64_t> image_keys,
                uint64_t generation);
    // A hit whose images no longer pass their checks: left incomplete, for the full bind that
    // follows to fill again.
    void FailImageCheck(Slot& slot);
    // A hit whose images passed: counted once the caller has bound them.
    void CountHit() { ++counters.hits; }
    // Fills a handed-back slot after a full bind, or drops it.
    void Store(Slot& slot, uint64_t generation, std::span<const Record> records);
    void Drop(Slot& slot);
    // The slot was bound from (a hit or a store): it becomes the successor of the slot bound
    // before it, with `images` and `backings` (its first images' lines) as hints.
    void Follow(Slot& slot, std::span<const void* const> images,
                std::span<const void* const> backings);
    // Follow without hints, when the slot bound before already names this one, stored as it is
    // now, as its successor (or is this one): true. Otherwise false, and nothing changes.
    bool FollowAgain(const Slot& slot);
    // Starts loading the index line and the slot of the set bound after this one last time;
    // its image hints are the caller's to load.
    const Ahead& LoadAhead(const Slot& slot) const;
    const Counters& Stats() const { return counters; }
    // "Texture set memo: hits=.. misses=.. (key=.., generation=.., image=.., other=..)".
    std::string StatsText() const;
    // Tests: keys made by `function` instead (null: the real ones), to force collisions.
    void SetKeyFunctionForTest(KeyFunction function) { key_function = function; }

private:
    struct alignas(64) Bucket {
        std::array<uint32_t, kWays> tags{}; // 0: empty way
        std::array<uint32_t, kWays> slots{};
    };
    static uint32_t TagOf(uint64_t key) { return static_cast<uint32_t>(key >> 32) | 1; }
    static uint32_t BucketOf(uint64_t key) { return static_cast<uint32_t>(key >> 1) & (kBuckets - 1); }
    uint64_t KeyOf(const void* stage, std::span<const uint64_t> image_keys) const {
        return key_function != nullptr ? key_function(stage, image_keys) | 1
                                       : Key(stage, image_keys);
    }
    // A slot for a key the index lacks, linked at a way of its bucket.
    Slot& Claim(uint64_t key);
    void Unlink(Slot& slot);

    std::unique_ptr<Bucket[]> index;
    std::unique_ptr<Slot[]> pool;
    // Slots never used or dropped; then the clock hand passes over the pool.
    std::vector<uint32_t> free_slots;
    uint32_t clock_hand = 0;
    std::unique_ptr<uint8_t[]> next_victim; // per bucket, the way a full bucket gives up next
    KeyFunction key_function = nullptr;
    Counters counters;
    uint32_t last_bound = kNoPosition;
};

// ---- Layouts.
struct ImageTransition {
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    uint64_t stage = 0;
    uint64_t access = 0;
    bool whole_image = false;
};
// A bound texture: bind_state holds the image's binding bits (VideoCore::ImageBindState).
ImageTransition TextureTransition(uint32_t bind_state, bool depth_format, bool written,
                                  bool feedback_loop_supported);
// A depth target by the image's stencil aspect, DB_DEPTH_CONTROL's STENCIL_ENABLE and whether
// the draw writes depth.
vk::ImageLayout DepthTargetLayout(bool has_stencil, bool stencil_enabled, bool depth_written);
// Sets the bound bit; an image bound before in this draw and now written gets force-general.
void MarkTextureBound(uint32_t& bind_state, bool written);

// ---- Per-draw lists of fixed capacity. A draw that would need more is dropped (one error).
struct BindingCapacity {
    static constexpr uint32_t kImageInfos = 64;
    static constexpr uint32_t kImageBindings = 64;
    static constexpr uint32_t kBoundImages = 64;
    static constexpr uint32_t kPoolDescriptions = 128;
    static constexpr uint32_t kOverflowEntries = TextureViewMemo::kOverflow;
};
// Logs that a draw is dropped because `list` is full (capacity entries), once per call.
void ReportBindingOverflow(const char* list, uint32_t capacity);

} // namespace Vulkan
