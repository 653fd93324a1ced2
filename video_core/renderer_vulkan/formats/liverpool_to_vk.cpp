/*
 * Translates numeric register fields for stencil, blending, rasterization, sampling and
 * multisampling into Vulkan enums and flags. The functions keep no state; where the numbering
 * agrees with Vulkan or mirrors it, the value is range-checked and cast, and elsewhere a switch
 * maps it. Some values without an exact counterpart get a close one and a warning. Values outside
 * a table end in UNREACHABLE, so callers must pass valid fields.
 */
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

#include <array>

#include "common/assert.h"

namespace Vulkan::LiverpoolToVK {

// Vulkan has a single replace operation, which writes the stencil reference. Values 3 and 4
// therefore look alike after this call, and the choice between test and operation value has to be
// made through the reference.
vk::StencilOp StencilOp(uint32_t op) {
    switch (op) {
    case 0:
        return vk::StencilOp::eKeep;
    case 1:
        return vk::StencilOp::eZero;
    case 2:
        LOG_WARNING("Render.Vulkan", "Unsupported stencil op {}, using Replace.", op);
        return vk::StencilOp::eReplace;
    case 3: // replace with the test value
    case 4: // replace with the operation value
        return vk::StencilOp::eReplace;
    case 5:
        return vk::StencilOp::eIncrementAndClamp;
    case 6:
        return vk::StencilOp::eDecrementAndClamp;
    case 7:
        return vk::StencilOp::eInvert;
    case 8:
        return vk::StencilOp::eIncrementAndWrap;
    case 9:
        return vk::StencilOp::eDecrementAndWrap;
    // Vulkan's only bitwise stencil operation is invert, so these leave the stencil value
    // unchanged.
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        LOG_WARNING("Render.Vulkan", "Unsupported bitwise stencil op {}, using Keep.", op);
        return vk::StencilOp::eKeep;
    default:
        UNREACHABLE();
    }
}

vk::CompareOp CompareOp(uint32_t func) {
    // The register numbering matches Vulkan's NEVER..ALWAYS.
    if (func > 7) {
        UNREACHABLE();
    }
    // The range check above is what makes the cast valid; for example 3 becomes eLessOrEqual and 6
    // becomes eGreaterOrEqual.
    return static_cast<vk::CompareOp>(func);
}

vk::CompareOp DepthCompare(uint32_t func) {
    return CompareOp(func);
}

// Gives only the topology. For the types that return ePatchList the pipeline also needs
// tessellation stages and a patch size, which Vulkan requires with that topology.
vk::PrimitiveTopology PrimitiveType(uint32_t type) {
    using T = vk::PrimitiveTopology;
    switch (type) {
    case 1:
        return T::ePointList;
    case 2:
        return T::eLineList;
    case 3:
        return T::eLineStrip;
    case 4:
        return T::eTriangleList;
    case 5:
        return T::eTriangleFan;
    case 6:
        return T::eTriangleStrip;
    case 9:
        return T::ePatchList;
    case 10:
        return T::eLineListWithAdjacency;
    case 11:
        return T::eLineStripWithAdjacency;
    case 12:
        return T::eTriangleListWithAdjacency;
    case 13:
        return T::eTriangleStripWithAdjacency;
    case 17: // rectangle list: expanded by a tessellation stage
    case 19: // quad list: likewise
        return T::ePatchList;
    case 20:
        LOG_WARNING("Render.Vulkan", "Unimplemented primitive type, using TriangleStrip.");
        return T::eTriangleStrip;
    case 21: // polygon: convex, so a fan draws it
        return T::eTriangleFan;
    default:
        UNREACHABLE_MSG("Unimplemented primitive type: {}", type);
    }
}

// Tells whether face culling applies to the type; points and lines have no facing. It accepts
// other values than PrimitiveType: 0 and 18 get an answer here but are unreachable there.
bool IsPrimitiveCulled(uint32_t type) {
    switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 17: // rectangles are screen-aligned and never culled
    case 18:
        return false;
    case 4:
    case 5:
    case 6:
    case 9:
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
        return true;
    default:
        UNREACHABLE();
    }
}

vk::PolygonMode PolygonMode(uint32_t mode) {
    // 0 points, 1 lines, 2 triangles: the reverse of Vulkan's FILL, LINE, POINT.
    if (mode > 2) {
        UNREACHABLE();
    }
    // Mode 2 gives 0 (fill), 1 stays 1 (line) and 0 gives 2 (point). Without the check above, mode
    // 3 would wrap around to a huge unsigned value.
    return static_cast<vk::PolygonMode>(2 - mode);
}

vk::CullModeFlags CullMode(uint32_t mode) {
    // Bit 0 front, bit 1 back, as in Vulkan.
    if (mode > 3) {
        UNREACHABLE();
    }
    // Mode 0 culls nothing and mode 3 sets both bits, which is eFrontAndBack.
    return static_cast<vk::CullModeFlags>(mode);
}

vk::FrontFace FrontFace(uint32_t winding) {
    switch (winding) {
    case 0:
        return vk::FrontFace::eCounterClockwise;
    case 1:
        return vk::FrontFace::eClockwise;
    default:
        UNREACHABLE();
    }
}

// The order differs from Vulkan's, so a cast would be wrong: 4 is source alpha here but
// destination colour in Vulkan. There is no entry for 11 and 12.
vk::BlendFactor BlendFactor(uint32_t factor) {
    using F = vk::BlendFactor;
    switch (factor) {
    case 0:
        return F::eZero;
    case 1:
        return F::eOne;
    case 2:
        return F::eSrcColor;
    case 3:
        return F::eOneMinusSrcColor;
    case 4:
        return F::eSrcAlpha;
    case 5:
        return F::eOneMinusSrcAlpha;
    case 6:
        return F::eDstAlpha;
    case 7:
        return F::eOneMinusDstAlpha;
    case 8:
        return F::eDstColor;
    case 9:
        return F::eOneMinusDstColor;
    case 10:
        return F::eSrcAlphaSaturate;
    case 13:
        return F::eConstantColor;
    case 14:
        return F::eOneMinusConstantColor;
    case 15:
        return F::eSrc1Color;
    case 16:
        return F::eOneMinusSrc1Color;
    case 17:
        return F::eSrc1Alpha;
    case 18:
        return F::eOneMinusSrc1Alpha;
    case 19:
        return F::eConstantAlpha;
    case 20:
        return F::eOneMinusConstantAlpha;
    default:
        UNREACHABLE_MSG("Unknown blend factor: {}", factor);
    }
}

// Covers exactly the four Src1 factors in BlendFactor, which read the shader's second colour
// output and need the dualSrcBlend device feature. Keep the range in step with that switch.
bool IsDualSourceBlendFactor(uint32_t factor) {
    return factor >= 15 && factor <= 18;
}

// Not castable either: 2 is min here but reverse subtract in Vulkan, and 4 is reverse subtract
// here but max in Vulkan.
vk::BlendOp BlendOp(uint32_t func) {
    using O = vk::BlendOp;
    switch (func) {
    case 0:
        return O::eAdd;
    case 1:
        return O::eSubtract;
    case 2:
        return O::eMin;
    case 3:
        return O::eMax;
    case 4:
        return O::eReverseSubtract;
    default:
        UNREACHABLE_MSG("Unknown blend op: {}", func);
    }
}

// The codes are truth tables over source 0xCC and destination 0xAA: 0xCC & 0xAA is 0x88 (and),
// 0xCC ^ 0xAA is 0x66 (xor), and 0xCC & ~0xAA is 0x44 (and reverse). Codes with two equal hex
// digits do not depend on the pattern, which is why 0x5A has no exact match.
vk::LogicOp LogicOp(uint32_t rop) {
    using L = vk::LogicOp;
    switch (rop) {
    case 0x00:
        return L::eClear;
    case 0x11:
        return L::eNor;
    case 0x22:
        return L::eAndInverted;
    case 0x33:
        return L::eCopyInverted;
    case 0x44:
        return L::eAndReverse;
    case 0x55:
        return L::eInvert;
    case 0x5A:
        // Destination XOR pattern: no pattern operand in Vulkan.
        LOG_WARNING("Render.Vulkan", "Unimplemented logic op {:#x}, using closest equivalent", rop);
        return L::eXor;
    case 0x66:
        return L::eXor;
    case 0x77:
        return L::eNand;
    case 0x88:
        return L::eAnd;
    case 0x99:
        return L::eEquivalent;
    case 0xAA:
        return L::eNoOp;
    case 0xBB:
        return L::eOrInverted;
    case 0xCC:
        return L::eCopy;
    case 0xDD:
        return L::eOrReverse;
    case 0xEE:
        return L::eOr;
    case 0xFF:
        return L::eSet;
    default:
        UNREACHABLE_MSG("Unknown logic op {}", rop);
    }
}

vk::SamplerAddressMode ClampMode(uint32_t mode) {
    using A = vk::SamplerAddressMode;
    switch (mode) {
    case 0:
        return A::eRepeat;
    case 1:
        return A::eMirroredRepeat;
    case 2:
        return A::eClampToEdge;
    case 3:
        return A::eMirrorClampToEdge;
    case 4: // clamp to half the border
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    mode);
        return A::eClampToBorder;
    // Vulkan can mirror once only to the edge, so the border colour is lost for these two.
    case 5: // mirror once to half the border
    case 7: // mirror once to the border
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    mode);
        return A::eMirrorClampToEdge;
    case 6:
        return A::eClampToBorder;
    default:
        UNREACHABLE();
    }
}

// vk::Filter says nothing about anisotropy, so 2 and 3 lose it here; it has to be set in the
// sampler's own anisotropy fields.
vk::Filter Filter(uint32_t filter) {
    switch (filter) {
    case 0: // point
    case 2: // anisotropic point
        return vk::Filter::eNearest;
    case 1: // bilinear
    case 3: // anisotropic linear
        return vk::Filter::eLinear;
    default:
        UNREACHABLE();
    }
}

vk::SamplerMipmapMode MipFilter(uint32_t filter) {
    switch (filter) {
    case 0: // none: the sampler's LOD range keeps it on the base level
    case 1:
        return vk::SamplerMipmapMode::eNearest;
    case 2:
        return vk::SamplerMipmapMode::eLinear;
    default:
        UNREACHABLE();
    }
}

vk::BorderColor BorderColor(uint32_t type) {
    switch (type) {
    case 0:
        return vk::BorderColor::eFloatTransparentBlack;
    case 1:
        return vk::BorderColor::eFloatOpaqueBlack;
    case 2:
        return vk::BorderColor::eFloatOpaqueWhite;
    // The sampler must then also supply the colour through the custom border colour extension;
    // this value alone does not carry it.
    case 3: // from the border-colour table
        return vk::BorderColor::eFloatCustomEXT;
    default:
        UNREACHABLE();
    }
}

vk::ComponentSwizzle ComponentSwizzle(uint32_t select) {
    // Only the low byte counts, so ComponentMapping can pass a shifted word without masking it. 2
    // and 3 are not valid selectors.
    switch (select & 0xFF) {
    case 0:
        return vk::ComponentSwizzle::eZero;
    case 1:
        return vk::ComponentSwizzle::eOne;
    case 4:
        return vk::ComponentSwizzle::eR;
    case 5:
        return vk::ComponentSwizzle::eG;
    case 6:
        return vk::ComponentSwizzle::eB;
    case 7:
        return vk::ComponentSwizzle::eA;
    default:
        UNREACHABLE();
    }
}

// One byte per channel, red in the lowest: 0x07060504 is the identity R, G, B, A, while 0x01040506
// gives B, G, R and a constant one.
vk::ComponentMapping ComponentMapping(uint32_t selects) {
    return vk::ComponentMapping{ComponentSwizzle(selects), ComponentSwizzle(selects >> 8),
                                ComponentSwizzle(selects >> 16), ComponentSwizzle(selects >> 24)};
}

// Takes the number of samples itself, not its logarithm; 0, 3 or 32 are unreachable.
vk::SampleCountFlagBits RawNumSamples(uint32_t count) {
    switch (count) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE();
    }
}

// Halves the count until the device supports it: 8 with only 1 and 4 supported becomes 4. A count
// of 1 is returned without looking at the mask.
vk::SampleCountFlagBits NumSamples(uint32_t count, vk::SampleCountFlags supported) {
    vk::SampleCountFlagBits result = RawNumSamples(count);
    if ((supported & result) || count < 2) {
        return result;
    }
    while (true) {
        const uint32_t previous = count;
        count /= 2;
        result = RawNumSamples(count);
        // Once the count has gone from 2 to 1 the loop ends even if the mask lacks 1; another
        // halving would give 0, which RawNumSamples does not accept.
        if (previous < 4 || (supported & result)) {
            return result;
        }
    }
}

} // namespace Vulkan::LiverpoolToVK
