// The rasterizer's readers of outside values under libFuzzer: the mapped ranges against a page
// bitmap model under random maps and unmaps (addresses and sizes as the game gives them), the
// GDS range check of packet fields, and the depth/stencil usage and pass text over random words.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace {

constexpr uint64_t kPages = 512;
constexpr uint64_t kPage = 0x1000;
// Near the top of the address space, so that ranges also wrap.
constexpr uint64_t kBase = ~0ull - 256 * kPage + 1;

struct Reader {
    const uint8_t* data;
    size_t size;
    template <typename T>
    T Take() {
        T value{};
        const size_t n = size < sizeof(T) ? size : sizeof(T);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

void Check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Vulkan::MappedRanges ranges;
    // Every page a range can reach: first and count are each below kPages + 8.
    std::bitset<2 * kPages + 16> model;
    while (in.size >= 5) {
        const uint8_t op = in.Take<uint8_t>();
        const uint64_t first = in.Take<uint16_t>() % (kPages + 8);
        const uint64_t count = in.Take<uint16_t>() % (kPages + 8);
        const uint64_t address = kBase + first * kPage;
        const uint64_t bytes = count * kPage;
        const bool wraps = address + bytes < address;
        switch (op % 4) {
        case 0:
            ranges.Add(address, bytes);
            for (uint64_t p = first; !wraps && p < first + count; ++p) {
                model.set(p);
            }
            break;
        case 1:
            ranges.Remove(address, bytes);
            for (uint64_t p = first; !wraps && p < first + count; ++p) {
                model.reset(p);
            }
            break;
        default: {
            // A byte-granular question inside the pages.
            const uint64_t skew = op >> 2;
            const uint64_t at = address + skew;
            const uint64_t len = bytes > skew ? bytes - skew : 0;
            bool expected = len != 0 && at + len > at;
            for (uint64_t p = first; expected && p < first + count; ++p) {
                expected = model.test(p);
            }
            Check(ranges.Contains(at, len) == expected);
        }
        }
    }

    Reader words{data, size};
    const uint64_t offset = words.Take<uint64_t>();
    const uint64_t length = words.Take<uint32_t>();
    const unsigned __int128 end = static_cast<unsigned __int128>(offset) + length;
    Check(Vulkan::GdsRangeFits(offset, length) == (end <= Vulkan::kGdsBytes));

    static AmdGpu::Liverpool::Regs regs;
    for (const uint32_t reg : {0xA000u, 0xA003u, 0xA010u, 0xA011u, 0xA012u, 0xA013u, 0xA10Bu,
                               0xA10Cu, 0xA10Du, 0xA200u}) {
        regs[reg] = words.Take<uint32_t>();
    }
    const Vulkan::DepthStencilUsage usage = Vulkan::GetDepthStencilUsage(regs);
    Check(!usage.depth_test || usage.attachment_used);
    Check(!usage.stencil_test || usage.attachment_used);
    Check(!usage.depth_bounds_test || usage.attachment_used);

    Vulkan::PassRecord pass;
    pass.color_samples.resize(words.Take<uint8_t>() % 9, words.Take<uint8_t>());
    pass.sample_verdict = words.Take<uint8_t>();
    pass.depth_clear_source = words.Take<uint8_t>();
    pass.per_sample_shading = words.Take<uint8_t>() & 1;
    pass.render_width = words.Take<uint32_t>();
    pass.render_height = words.Take<uint32_t>();
    pass.depth_width = words.Take<uint32_t>();
    pass.depth_height = words.Take<uint32_t>();
    const std::string text = Vulkan::DescribePassState(pass);
    Check(text.rfind("state samples c", 0) == 0);
    return 0;
}
