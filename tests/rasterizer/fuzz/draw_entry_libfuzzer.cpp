// The draw entry's register decisions under libFuzzer: any register values classify a draw,
// give target addresses, memo keys whose table index stays below 64, a recency list that stays
// bounded over many frames, memo lookups that answer the searched image, and draw counts with at
// least one instance.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_memo.h"

namespace {

void EntryFail(const char* what) {
    std::fprintf(stderr, "draw entry: %s\n", what);
    std::abort();
}

class EntryFuzzOps final : public Vulkan::TargetMemoOps {
public:
    uint64_t generation = 0;
    uint32_t next = 0;
    uint32_t last_found = 0;
    bool bump = false;
    uint64_t Generation() override { return generation; }
    uint32_t FindImage(VideoCore::ImageRequest&) override {
        generation += bump ? 1 : 0;
        last_found = next++;
        return last_found;
    }
    void MarkUsed(uint32_t) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    size_t at = 0;
    const auto word = [&]() -> uint32_t {
        uint32_t value = 0;
        const size_t n = size - at < 4 ? size - at : 4;
        std::memcpy(&value, data + at, n);
        at += n;
        return value;
    };
    // The depth block, the colour control and the eight colour blocks, then the rest.
    for (uint32_t r = 0xA000; r <= 0xA017; ++r) {
        (*regs)[r] = word();
    }
    (*regs)[0xA200] = word();
    (*regs)[0xA202] = word();
    (*regs)[0xA08E] = word();
    for (uint32_t r = 0xA318; r < 0xA318 + 15 * 8; ++r) {
        (*regs)[r] = word();
    }
    (*regs)[0xC242] = word();
    (*regs)[0xC24C] = word();
    (*regs)[0xC24D] = word();
    (*regs)[0xA102] = word();
    for (uint32_t& hint : regs->color_hints) {
        hint = word() & 0xF;
    }
    regs->depth_hint = word() & 0xF;

    (void)Vulkan::DrawPassName(Vulkan::ClassifyDraw(*regs));
    for (uint32_t n = 0; n < 8; ++n) {
        if (Vulkan::ColorTargetAddress(*regs, n) >> 40 != 0) {
            EntryFail("colour target address past 40 bits");
        }
    }

    Vulkan::RenderTargetMemo memo;
    EntryFuzzOps ops;
    const uint32_t control = word();
    ops.bump = (control & 1) != 0;
    for (uint32_t slot = 0; slot < 9; ++slot) {
        const Vulkan::TargetMemoKey key =
            slot < 8 ? Vulkan::ColorTargetMemoKey(*regs, slot) : Vulkan::DepthTargetMemoKey(*regs);
        if (Vulkan::TargetMemoIndex(key) >= Vulkan::RenderTargetMemo::Entries) {
            EntryFail("memo index out of range");
        }
        VideoCore::ImageRequest request;
        for (int round = 0; round < 2; ++round) {
            const uint32_t id = memo.Lookup(
                slot, key, request, [](VideoCore::ImageRequest&) {}, ops, (control & 2) != 0);
            if (id >= ops.next) {
                EntryFail("memo answered an image never found");
            }
        }
    }

    Vulkan::TargetRecency recency;
    uint64_t frame = 1;
    for (int i = 0; i < 200 && at < size; ++i) {
        frame += word() % 64;
        const uint32_t r = 0xA318 + (word() % (15 * 8));
        (*regs)[r] = word();
        recency.NewThisFrame(*regs, frame);
        // Every record was seen within 600 frames of the last pruning, or the list is small.
        if (recency.Size() > 64 + 9 * 200) {
            EntryFail("recency list unbounded");
        }
    }

    const uint32_t user[4] = {word(), word(), word(), word()};
    const uint32_t slots = word();
    const Vulkan::DrawCounts counts = Vulkan::DrawCountsOf(
        *regs, user, static_cast<uint8_t>(slots), static_cast<uint8_t>(slots >> 8));
    if (counts.instances == 0) {
        EntryFail("zero instances");
    }
    uint32_t mask = word();
    const uint32_t view = word();
    Vulkan::ConsumeFastClearSlices(mask, view & 0x7FF, (view >> 13) & 0x7FF);
    (void)Vulkan::PlanIndirectStride((slots & 1) != 0, word(), (slots & 2) != 0);
    return 0;
}
