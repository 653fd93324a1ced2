/*
 * Works out the component selects of a colour target: the swap table is looked up by the
 * register's component swap and the format's component count, and the result is then arranged for
 * the data format's packing.
 */
#include "video_core/amdgpu/color_buffer.h"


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
    // Swap 1 with four components picks {Z, Y, X, W}. The count is at least 1 here, so the column
    // index cannot wrap below zero.
    return ArrangeSelectsForFormat(format, kSwapTable[GetCompSwap()][components - 1]);
}

} // namespace AmdGpu
