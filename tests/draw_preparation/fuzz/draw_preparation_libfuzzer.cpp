// Command buffers of fuzzed words through draw preparation (clang-14, ASan and UBSan): the input
// is cut into submissions, each copied and queued, begun, then scanned and prepared by one worker
// before the command processor's side walks it; every record handed out must carry the state hash that the
// command processor's own walk has at that draw, and the count of records handed out must be
// the count of draw packets.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "tests/support/hang_bound.h"

namespace {

using Regs = AmdGpu::Liverpool::Regs;

class HashPreparer final : public Vulkan::DrawPreparer {
public:
    void Fill(uint64_t state_hash, Vulkan::PreparedDraw& record,
              Vulkan::PrepArena& arena) override {
        record.state_hash = state_hash;
        arena.Allocate(state_hash % 40000); // arena growth, larger requests included
        record.Publish(Vulkan::kPreparedReady);
    }
};

Vulkan::DrawPreparation& Preparation() {
    static Vulkan::DrawPreparation preparation{Vulkan::DrawPreparation::Options{
        .workers = 1,
        .preparers = [](uint32_t, const Regs&) { return std::make_unique<HashPreparer>(); },
    }};
    return preparation;
}

uint64_t next_sequence = 0;
std::unique_ptr<Regs> live;
uint64_t live_hash = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Vulkan::DrawPreparation& preparation = Preparation();
    if (!live) {
        live = std::make_unique<Regs>();
        live->Reset();
    }
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data, words.size() * 4);
    }
    // Draw headers are rare among random words: the low byte of a word picks one now and then.
    for (uint32_t& w : words) {
        if ((w & 0xF0) == 0x70) {
            static constexpr uint32_t kDraws[] = {0x27, 0x2D, 0x35};
            w = (w & 0xC0FF0000) | 0xC0000000 | (kDraws[w % 3] << 8);
        }
    }
    const size_t cut = words.empty() ? 0 : (data[0] % words.size());
    const std::span<const uint32_t> all(words);
    for (const std::span<const uint32_t> dcb : {all.first(cut), all.subspan(cut)}) {
        const uint64_t sequence = next_sequence++;
        preparation.Enqueue(sequence, preparation.BuildSubmission(dcb));
        // Begun first (the first begin starts the scanner), walked once prepared.
        preparation.BeginSubmission(sequence, *live, live_hash);
        if (!preparation.WaitPrepared(sequence, std::chrono::steady_clock::now() +
                                                    TestSupport::kHangBound)) {
            __builtin_trap();
        }
        uint32_t handed = 0;
        size_t at = 0;
        while (at < dcb.size()) {
            const AmdGpu::PM4Type3Header header{dcb[at]};
            if (header.type() == 2) {
                ++at;
                continue;
            }
            if (header.type() != 3 || dcb.size() - at < header.PacketDwords()) {
                break;
            }
            live->ApplyStatePacket(dcb.data() + at, live_hash, nullptr);
            const uint32_t op = header.opcode();
            if (op == 0x27 || op == 0x2D || op == 0x35) {
                const Vulkan::PreparedDraw* record = preparation.NextPrepared();
                if (record == nullptr || record->Status() != Vulkan::kPreparedReady ||
                    record->state_hash != live_hash) {
                    __builtin_trap();
                }
                ++handed;
            }
            at += header.PacketDwords();
        }
        if (preparation.NextPrepared() != nullptr ||
            handed != Vulkan::CountDrawPackets(dcb)) {
            __builtin_trap();
        }
        preparation.EndSubmission();
    }
    return 0;
}
