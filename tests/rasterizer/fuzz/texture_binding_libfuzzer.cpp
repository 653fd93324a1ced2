// Coverage-guided fuzz target of texture binding: random T#s and S#s of a random stage go through
// decoding, the texture-view memo, the image description and BindTextures over a cache double.
// Every image binding must be the null image or a usable description, and an image the cache
// refuses binds as none; lists never pass their capacities; a sampler is planned only when its
// words would not stop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "tests/support/fake_texture_image.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/sampler.h"

// Vulkan-Hpp's dynamic dispatcher needs its storage defined once in the program, and this target
// does it here.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {
// Defined here for the linker, with one fixed answer so that results depend on the input and not
// on a setting.
bool GuestMsaaOff() {
    return false;
}
// Present for the linker. Reaching this or the naming function below would mean the binding went
// to a real device, so both stop the run.
vk::Format Instance::GetSupportedFormat(vk::Format, vk::FormatFeatureFlags2) const {
    std::abort();
}
void SetObjectNameRaw(vk::Device, vk::ObjectType, uint64_t, std::string_view) {
    std::abort();
}
} // namespace Vulkan

namespace {

// `at` keeps counting past `size` when a word runs over the end, so compare it with `size` and
// never subtract the two.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Builds the word from its lowest byte up, whatever the host's byte order, with zero for bytes
    // past the end: a tail of 0x12, 0x34 gives 0x3412.
    uint32_t Word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= uint32_t{at < size ? data[at] : uint8_t{0}} << (8 * i);
            ++at;
        }
        return value;
    }
    bool More() const { return at < size; }
};

// A cache that hands out one image per address and checks every request it is given.
class FuzzOps final : public Vulkan::TextureBindOps {
public:
    // Ids are handed out as the size of `by_address` before the insertion, so they run 0, 1, 2 and
    // so on. `images` is keyed by those ids, which is why the two maps must be cleared together.
    std::map<uint32_t, TestSupport::FakeTextureImage> images;
    std::map<uint64_t, uint32_t> by_address;
    uint64_t generation = 0;
    uint64_t mask = 0;

    // `at` throws for an id that has no image, so a binder that asks about an image it was never
    // given ends the run instead of reading an empty one.
    Vulkan::TextureImageState Image(uint32_t id) override {
        return images.at(id).State();
    }
    uint64_t Generation() override { return generation; }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        if (!request.info.IsUsable() || request.info.guest_address == 0) {
            std::abort(); // only usable descriptions reach the cache
        }
        // Memory the cache finds unmapped: it refuses the image, which binds as no image.
        if ((request.info.guest_address >> 8) % 5 == 0) {
            // The verdict depends on the address alone, so a repeated address is refused or found
            // the same way each time. Address 0x500 gives 5 and is refused, 0x600 gives 6 and is
            // found.
            return Vulkan::kNoImageId;
        }
        // One address keeps one id, even when a later request describes the image differently; the
        // description of the first request stays.
        auto [it, added] = by_address.emplace(request.info.guest_address,
                                              static_cast<uint32_t>(by_address.size()));
        // The generation moves for a new image and stays put for a repeated address, so the
        // binder's memo sees both a changed and an unchanged cache.
        if (added) {
            images[it->second].info = request.info;
            ++generation;
        }
        return it->second;
    }
    bool AliasUsable(uint32_t id, uint64_t) override { return images.contains(id); }
    void Touch(uint32_t) override {}
    // A view needs at least one level and one layer, so an empty range stops here. The null view
    // returned is enough, as no descriptor reaches a device.
    vk::ImageView FindTexture(uint32_t, VideoCore::ImageRequest& request,
                              VideoCore::BindingViewCache*, bool) override {
        if (request.view.range.level_count == 0 || request.view.range.layer_count == 0) {
            std::abort();
        }
        return {};
    }
    // Stores the layout so that CurrentLayout answers with the last transition asked for.
    bool Transition(uint32_t id, vk::ImageLayout layout, uint64_t, uint64_t,
                    std::optional<VideoCore::SubresourceRange>) override {
        images.at(id).layout = layout;
        return true;
    }
    vk::ImageLayout CurrentLayout(uint32_t id) override { return images.at(id).layout; }
    // The address of a map element stays the same while other images are added, so it can stand
    // for the image's backing until the maps are cleared.
    const void* Backing(uint32_t id) override { return &images.at(id); }
    bool IsImagePrepared(uint32_t) override { return true; }
    uint64_t Tick() override { return 1; }
    // SamplerStop answers null when the words can be planned. PlanSampler runs behind that check,
    // and its result is dropped because running it is the test.
    vk::Sampler GetSampler(const std::array<uint32_t, 4>& words, bool compare,
                           float bias) override {
        const AmdGpu::Sampler sampler{words};
        const VideoCore::SamplerDeviceCaps caps{};
        if (VideoCore::SamplerStop(sampler, caps) == nullptr) {
            (void)VideoCore::PlanSampler(sampler, caps, 0x1000, compare, bias);
        }
        return {};
    }
    // Every registration also stands for a dropped sampler.
    uint64_t SamplerEpoch() override { return generation; }
    uint64_t CacheTick() override { return 1; }
    void TouchSamplers(std::span<const Vulkan::SamplerUse>) override {}
    bool CaptureActive() override { return false; }
    void RecordTexture(const VideoCore::ImageInfo&, bool) override {}
    uint64_t DisabledMask() override { return mask; }
    // Follows the parity of the generation, so the answer flips with each new image and both paths
    // get exercised without spending input on it.
    bool FeedbackLoopSupported() override { return (generation & 1) != 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Binder and cache are kept from one input to the next and never freed, so the memo also meets
    // entries from earlier inputs. A failure can therefore depend on the inputs that ran before
    // it.
    static Vulkan::TextureBinder* binder = new Vulkan::TextureBinder;
    static FuzzOps* ops = new FuzzOps;
    // Bounds memory over a long run. The generation is not reset and goes on counting up.
    if (ops->images.size() > 4096) {
        ops->images.clear();
        ops->by_address.clear();
    }
    Reader in{data, size};
    // The head word sets the whole run: bits 0 and 1 switch off memo paths, bit 2 sets the neo
    // mode, bit 4 goes to BindTextures, bits from 8 and from 16 give the counts (at most 69 images
    // and 7 samplers), and bits from 24 the compare flags.
    const uint32_t head = in.Word();
    ops->mask = (head & 1 ? Vulkan::TextureViewMemo::kDisableBit : 0) |
                (head & 2 ? Vulkan::TextureBinder::kNoRememberBit : 0);
    set_gpu_neo_mode(head & 4);
    const uint32_t image_count = (head >> 8) % 70;
    const uint32_t sampler_count = (head >> 16) % 8;
    std::vector<Vulkan::TextureResource> resources;
    std::vector<Vulkan::Tsharp> tsharps;
    for (uint32_t i = 0; i < image_count && in.More(); ++i) {
        const uint32_t use = in.Word();
        Vulkan::Tsharp t;
        for (uint32_t& w : t) {
            w = in.Word();
        }
        // Keep most addresses small enough to be found, and reuse some T#s.
        if (use & 0x100) {
            t[1] &= ~0x3Fu;
        }
        if ((use & 0x200) && !tsharps.empty()) {
            // The T#'s own words were already read, so reuse does not shift the rest of the input.
            // The same words then meet other resource flags.
            t = tsharps[use % tsharps.size()];
        }
        // Resources and T#s are pushed in pairs, so index i means the same binding in both lists.
        // For example, `use` 0x65 gives a written array with bind kind 6 % 3 = 0 and mip offset 1.
        resources.push_back({.flags = {.written = (use & 1) != 0,
                                       .depth = (use & 2) != 0,
                                       .array = (use & 4) != 0,
                                       .fourth = (use & 8) != 0},
                             .bind_kind = (use >> 4) % 3,
                             .mip_offset = (use >> 6) & 3});
        tsharps.push_back(t);
        // The decoder's verdict against the words.
        const Vulkan::TsharpFields fields = Vulkan::DecodeTsharp(t);
        // A T# judged valid must have a data format and a non-zero address below 2^40; other
        // verdicts are not checked here.
        if (fields.kind == Vulkan::TsharpKind::Valid &&
            (fields.address == 0 || fields.address >= (1ull << 40) || fields.data_format == 0)) {
            std::abort();
        }
    }
    std::vector<std::array<uint32_t, 4>> ssharps;
    std::vector<uint8_t> compare;
    for (uint32_t i = 0; i < sampler_count && in.More(); ++i) {
        // Braced initialisers are evaluated left to right, so the four words keep their input
        // order.
        ssharps.push_back({in.Word(), in.Word(), in.Word(), in.Word()});
        compare.push_back(static_cast<uint8_t>(head >> (24 + i) & 1));
    }
    int stage_identity = 0;
    const Vulkan::StageTextures stage{&stage_identity, resources, tsharps, {}, compare, ssharps};
    Vulkan::TextureBindLists lists;
    uint32_t binding = 0;
    // The images live on between inputs, so the marks of the previous bind are taken off;
    // otherwise an image would look already bound at the start of this one.
    for (auto& [id, image] : ops->images) {
        image.bind_state &= ~(VideoCore::Bound | VideoCore::ForceGeneral);
    }
    const bool bound = binder->BindTextures(stage, *ops, binding, lists, (head & 16) != 0);
    if (lists.infos.size() > Vulkan::BindingCapacity::kImageInfos ||
        lists.bound_images.size() > Vulkan::BindingCapacity::kBoundImages) {
        std::abort();
    }
    // A write names a run of entries in `infos`, and the run must end inside it: with five infos,
    // first 3 and count 2 fit, count 3 does not. This is asked only when BindTextures reports
    // success.
    for (const Vulkan::TextureDescriptorWrite& write : lists.writes) {
        if (bound && write.first_info + write.count > lists.infos.size()) {
            std::abort();
        }
    }
    return 0;
}
