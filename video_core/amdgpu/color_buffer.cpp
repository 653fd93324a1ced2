#include "video_core/amdgpu/color_buffer.h"

#include <utility>

namespace AmdGpu {
namespace {

using Selects = std::array<ComponentSelect, 4>;
constexpr ComponentSelect Z0 = ComponentSelect::Zero;
constexpr ComponentSelect X = ComponentSelect::X;
constexpr ComponentSelect Y = ComponentSelect::Y;
constexpr ComponentSelect Z = ComponentSelect::Z;
constexpr ComponentSelect W = ComponentSelect::W;

// [component swap][component count - 1]
constexpr Selects kSwapTable[4][4] = {
    {{X, Z0, Z0, Z0}, {X, Y, Z0, Z0}, {X, Y, Z, Z0}, {X, Y, Z, W}},
    {{Y, Z0, Z0, Z0}, {X, W, Z0, Z0}, {X, Y, W, Z0}, {Z, Y, X, W}},
    {{Z, Z0, Z0, Z0}, {Y, X, Z0, Z0}, {Z, Y, X, Z0}, {W, Z, Y, X}},
    {{W, Z0, Z0, Z0}, {W, X, Z0, Z0}, {W, Y, X, Z0}, {W, X, Y, Z}},
};

} // namespace

std::array<ComponentSelect, 4> ColorBuffer::Swizzle() const {
    const DataFormat format = GetDataFmt();
    const uint32_t components = NumComponents(format);
    if (components == 0) {
        // No component layout to swap; such a target is refused by its users.
        return {X, Y, Z, W};
    }
    Selects s = kSwapTable[GetCompSwap()][components - 1];
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // One-channel targets read their only channel through any select.
        for (ComponentSelect& c : s) {
            if (c == W) {
                c = X;
            }
        }
        break;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        std::swap(s[0], s[2]);
        break;
    case DataFormat::Format10_10_10_2:
        s = {s[3], s[2], s[1], s[0]};
        break;
    case DataFormat::Format4_4_4_4:
        s = {s[1], s[2], s[3], s[0]};
        break;
    default:
        break;
    }
    return s;
}

} // namespace AmdGpu
