/*
 * Decides format compatibility by class bit masks; the switch and the public table expand from one
 * list, so they cannot disagree.
 */
#include "video_core/texture_cache/format_compatibility.h"

#include "common/assert.h"

namespace VideoCore {
namespace {

constexpr FormatClass kFormatClasses[] = {
#define FORMAT_CLASS(format, mask) {vk::Format::format, mask},
#include "video_core/texture_cache/format_classes.inc"
#undef FORMAT_CLASS
};

uint32_t ClassOf(vk::Format format) {
    switch (format) {
#define FORMAT_CLASS(format, mask)                                                                 \
    case vk::Format::format:                                                                       \
        return mask;
#include "video_core/texture_cache/format_classes.inc"
#undef FORMAT_CLASS
    default:
        UNREACHABLE_MSG("Format {} has no compatibility class", vk::to_string(format));
    }
}

} // namespace

bool IsVulkanFormatCompatible(vk::Format a, vk::Format b) {
    if (a == b) {
        return true;
    }
    const uint32_t want = ClassOf(b);
    // With masks a = 0b011 and b = 0b001, a to b passes, since 0b011 & 0b001 is b's mask; b to a
    // fails, since 0b001 lacks a bit.
    return (ClassOf(a) & want) == want;
}

std::span<const FormatClass> FormatClassTable() {
    return kFormatClasses;
}

} // namespace VideoCore
