/*
 * Checks each conversion from a raw register field value to its Vulkan enum against expected
 * values written out by hand. Plain conversions are compared directly. Those that may warn go
 * through CheckMappings, which runs one conversion with standard error captured and then checks
 * both the result and the log text. Out-of-range inputs end the process, so they sit in a death
 * test at the end that matches the exit code and message. The log setting has to be in the
 * environment before the first conversion logs, which is why it is made during static
 * initialization.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

namespace {

namespace L = Vulkan::LiverpoolToVK;

// The conversions warn at level warning, below the default threshold: let this
// process write them so the tests can read them. Set before the first log call.
const bool kWarningsShown = [] {
    // The last argument, 1, overwrites a value inherited from the environment, so the expected
    // warnings do not depend on how the tests were started.
    setenv("DUSKREND_GPU_LOG", "Render.Vulkan:warning", 1);
    return true;
}();

// Runs fn and returns what it wrote to standard error.
std::string StderrOf(const std::function<void()>& fn) {
    // GoogleTest allows one capture of a stream at a time, so fn must not call StderrOf or start a
    // capture itself. Reading the text back also ends the capture.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Counts matches that may overlap, because each search resumes one character after the last match:
// "aa" occurs twice in "aaa".
size_t CountOf(const std::string& text, std::string_view needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

template <typename T>
struct Mapping {
    // The raw field value is passed to the conversion unchanged.
    uint32_t input;
    T result;
    const char* warning; // null: none expected
};

// Runs each input on its own capture, so a warning is tied to the input that caused it. A null
// warning is a strict claim: the conversion must write nothing at all to standard error, not
// merely lack a certain text.
template <typename T>
void CheckMappings(T (*convert)(uint32_t), std::initializer_list<Mapping<T>> cases) {
    for (const Mapping<T>& c : cases) {
        SCOPED_TRACE(testing::Message() << "input " << c.input);
        // Value-initialized so that the comparison below reads a defined value; the lambda fills
        // it by reference while the capture is active.
        T result{};
        const std::string log = StderrOf([&] { result = convert(c.input); });
        EXPECT_EQ(result, c.result);
        if (c.warning) {
            // The level prefix and the message are searched for separately, so the test does not
            // depend on what the logger prints between them.
            EXPECT_NE(log.find(std::string("GPU [Render.Vulkan] <Warning>")), std::string::npos)
                << log;
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(LiverpoolToVk, StencilOp) {
    using S = vk::StencilOp;
    // Inputs 2, 3 and 4 all give Replace, but only 2 may warn. Inputs 10, 12 and 15 sample the
    // bitwise group, which falls back to Keep and names the input in its warning.
    CheckMappings<S>(L::StencilOp,
                     {{0, S::eKeep, nullptr},
                      {1, S::eZero, nullptr},
                      {2, S::eReplace, "Unsupported stencil op 2, using Replace."},
                      {3, S::eReplace, nullptr},
                      {4, S::eReplace, nullptr},
                      {5, S::eIncrementAndClamp, nullptr},
                      {6, S::eDecrementAndClamp, nullptr},
                      {7, S::eInvert, nullptr},
                      {8, S::eIncrementAndWrap, nullptr},
                      {9, S::eDecrementAndWrap, nullptr},
                      {10, S::eKeep, "Unsupported bitwise stencil op 10, using Keep."},
                      {12, S::eKeep, "Unsupported bitwise stencil op 12, using Keep."},
                      {15, S::eKeep, "Unsupported bitwise stencil op 15, using Keep."}});
}

// Guards against a warning that is logged only once per process: two conversions of 2 must leave
// two messages. The clamp mode message in the same capture shows that the counts are kept per
// text.
TEST(LiverpoolToVk, WarningsRepeatOnEveryConversion) {
    const std::string log = StderrOf([] {
        L::StencilOp(2);
        L::StencilOp(2);
        L::ClampMode(4);
    });
    EXPECT_EQ(CountOf(log, "Unsupported stencil op 2"), 2u) << log;
    EXPECT_EQ(CountOf(log, "Unimplemented clamp mode 4"), 1u) << log;
}

TEST(LiverpoolToVk, CompareOps) {
    // The position in the array is the raw input, so expected[3] is the result for 3. Both
    // conversions must agree with this one table.
    const vk::CompareOp expected[] = {
        vk::CompareOp::eNever,    vk::CompareOp::eLess,     vk::CompareOp::eEqual,
        vk::CompareOp::eLessOrEqual, vk::CompareOp::eGreater, vk::CompareOp::eNotEqual,
        vk::CompareOp::eGreaterOrEqual, vk::CompareOp::eAlways,
    };
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(L::CompareOp(i), expected[i]) << i;
        EXPECT_EQ(L::DepthCompare(i), expected[i]) << i;
    }
}

TEST(LiverpoolToVk, PrimitiveTypes) {
    using T = vk::PrimitiveTopology;
    struct Case {
        uint32_t input;
        T topology;
        // Expected answer of IsPrimitiveCulled, which is a separate function from the topology
        // conversion.
        bool culled;
    };
    // Culling cannot be worked out from the topology: 9, 17 and 19 all become patch lists, yet 17
    // is not culled. Inputs missing here either warn (20) or stop the process.
    const Case cases[] = {
        {1, T::ePointList, false},
        {2, T::eLineList, false},
        {3, T::eLineStrip, false},
        {4, T::eTriangleList, true},
        {5, T::eTriangleFan, true},
        {6, T::eTriangleStrip, true},
        {9, T::ePatchList, true},
        {10, T::eLineListWithAdjacency, false},
        {11, T::eLineStripWithAdjacency, false},
        {12, T::eTriangleListWithAdjacency, true},
        {13, T::eTriangleStripWithAdjacency, true},
        {17, T::ePatchList, false},
        {19, T::ePatchList, true},
        {21, T::eTriangleFan, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(L::PrimitiveType(c.input), c.topology);
        EXPECT_EQ(L::IsPrimitiveCulled(c.input), c.culled);
    }
    // Input 20 is kept out of the table above because it warns, and that loop does not look at the
    // log.
    CheckMappings<T>(L::PrimitiveType,
                     {{20, T::eTriangleStrip,
                       "Unimplemented primitive type, using TriangleStrip."}});
    // No topology, but culling can still be asked about.
    EXPECT_FALSE(L::IsPrimitiveCulled(0));
    // 18 is refused by PrimitiveType but answered here, so the two functions do not accept the
    // same set of inputs.
    EXPECT_FALSE(L::IsPrimitiveCulled(18));
    // Agrees with the fallback: 20 is drawn as a triangle strip, and a strip (input 6) is culled.
    EXPECT_TRUE(L::IsPrimitiveCulled(20));
}

TEST(LiverpoolToVk, PolygonCullAndFrontFace) {
    EXPECT_EQ(L::PolygonMode(0), vk::PolygonMode::ePoint);
    EXPECT_EQ(L::PolygonMode(1), vk::PolygonMode::eLine);
    EXPECT_EQ(L::PolygonMode(2), vk::PolygonMode::eFill);
    // The input acts as two bits, 1 for front and 2 for back, so 3 = 1 | 2 selects both and 0
    // gives an empty flag set.
    EXPECT_EQ(L::CullMode(0), vk::CullModeFlags{});
    EXPECT_EQ(L::CullMode(1), vk::CullModeFlagBits::eFront);
    EXPECT_EQ(L::CullMode(2), vk::CullModeFlagBits::eBack);
    EXPECT_EQ(L::CullMode(3), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(L::FrontFace(0), vk::FrontFace::eCounterClockwise);
    EXPECT_EQ(L::FrontFace(1), vk::FrontFace::eClockwise);
}

TEST(LiverpoolToVk, BlendFactorsAndOps) {
    using F = vk::BlendFactor;
    // The inputs have a gap: 11 and 12 have no factor, and BlendFactor stops on them.
    const std::pair<uint32_t, F> factors[] = {
        {0, F::eZero},
        {1, F::eOne},
        {2, F::eSrcColor},
        {3, F::eOneMinusSrcColor},
        {4, F::eSrcAlpha},
        {5, F::eOneMinusSrcAlpha},
        {6, F::eDstAlpha},
        {7, F::eOneMinusDstAlpha},
        {8, F::eDstColor},
        {9, F::eOneMinusDstColor},
        {10, F::eSrcAlphaSaturate},
        {13, F::eConstantColor},
        {14, F::eOneMinusConstantColor},
        {15, F::eSrc1Color},
        {16, F::eOneMinusSrc1Color},
        {17, F::eSrc1Alpha},
        {18, F::eOneMinusSrc1Alpha},
        {19, F::eConstantAlpha},
        {20, F::eOneMinusConstantAlpha},
    };
    for (const auto& [input, factor] : factors) {
        EXPECT_EQ(L::BlendFactor(input), factor) << input;
        // The dual-source factors are the four Src1 entries, 15 to 18; the constant colour and
        // alpha factors on either side must answer false.
        EXPECT_EQ(L::IsDualSourceBlendFactor(input), input >= 15 && input <= 18) << input;
    }
    // Unlike BlendFactor, this query accepts the unassigned value 11 and simply answers false.
    EXPECT_FALSE(L::IsDualSourceBlendFactor(11));
    using O = vk::BlendOp;
    // The order differs from Vulkan's own, where 2 is ReverseSubtract, 3 Min and 4 Max. A plain
    // cast would therefore be wrong for inputs 2 to 4.
    const O ops[] = {O::eAdd, O::eSubtract, O::eMin, O::eMax, O::eReverseSubtract};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(L::BlendOp(i), ops[i]) << i;
    }
}

TEST(LiverpoolToVk, LogicOpTruthTables) {
    using Op = vk::LogicOp;
    // Where both hex digits are equal, the digit is the truth table of the op, with bit 2 * source
    // + destination holding the result. 0x88 has only bit 3 set, so it is true when both are 1:
    // And. 0xDD is binary 1101, false only for source 0 and destination 1: OrReverse. The digits
    // of 0x5A differ, so no two-input op matches it exactly, and the fallback warns.
    CheckMappings<Op>(L::LogicOp, {{0x00, Op::eClear, nullptr},
                                   {0x11, Op::eNor, nullptr},
                                   {0x22, Op::eAndInverted, nullptr},
                                   {0x33, Op::eCopyInverted, nullptr},
                                   {0x44, Op::eAndReverse, nullptr},
                                   {0x55, Op::eInvert, nullptr},
                                   {0x5A, Op::eXor,
                                    "Unimplemented logic op 0x5a, using closest equivalent"},
                                   {0x66, Op::eXor, nullptr},
                                   {0x77, Op::eNand, nullptr},
                                   {0x88, Op::eAnd, nullptr},
                                   {0x99, Op::eEquivalent, nullptr},
                                   {0xAA, Op::eNoOp, nullptr},
                                   {0xBB, Op::eOrInverted, nullptr},
                                   {0xCC, Op::eCopy, nullptr},
                                   {0xDD, Op::eOrReverse, nullptr},
                                   {0xEE, Op::eOr, nullptr},
                                   {0xFF, Op::eSet, nullptr}});
}

TEST(LiverpoolToVk, SamplerState) {
    using A = vk::SamplerAddressMode;
    // Inputs 4 and 6 give the same mode, but only 4 is an approximation and warns. The same holds
    // for 3 against 5 and 7.
    CheckMappings<A>(L::ClampMode,
                     {{0, A::eRepeat, nullptr},
                      {1, A::eMirroredRepeat, nullptr},
                      {2, A::eClampToEdge, nullptr},
                      {3, A::eMirrorClampToEdge, nullptr},
                      {4, A::eClampToBorder,
                       "Unimplemented clamp mode 4, using closest equivalent."},
                      {5, A::eMirrorClampToEdge,
                       "Unimplemented clamp mode 5, using closest equivalent."},
                      {6, A::eClampToBorder, nullptr},
                      {7, A::eMirrorClampToEdge,
                       "Unimplemented clamp mode 7, using closest equivalent."}});
    // Only the low bit decides the filter: 0 and 2 are nearest, 1 and 3 linear.
    EXPECT_EQ(L::Filter(0), vk::Filter::eNearest);
    EXPECT_EQ(L::Filter(1), vk::Filter::eLinear);
    EXPECT_EQ(L::Filter(2), vk::Filter::eNearest);
    EXPECT_EQ(L::Filter(3), vk::Filter::eLinear);
    // Inputs 0 and 1 both become nearest, so the two cannot be told apart after the conversion.
    EXPECT_EQ(L::MipFilter(0), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(L::MipFilter(1), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(L::MipFilter(2), vk::SamplerMipmapMode::eLinear);
    EXPECT_EQ(L::BorderColor(0), vk::BorderColor::eFloatTransparentBlack);
    EXPECT_EQ(L::BorderColor(1), vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_EQ(L::BorderColor(2), vk::BorderColor::eFloatOpaqueWhite);
    EXPECT_EQ(static_cast<uint32_t>(L::BorderColor(3)), 1000287003u);
}

TEST(LiverpoolToVk, ComponentSwizzleReadsTheLowByte) {
    using C = vk::ComponentSwizzle;
    // 0x104 has 4 in its low byte and must give the same result as 4; the higher bits are ignored.
    // Values 2 and 3 belong to no swizzle.
    const std::pair<uint32_t, C> cases[] = {
        {0, C::eZero}, {1, C::eOne}, {4, C::eR}, {5, C::eG}, {6, C::eB}, {7, C::eA}, {0x104, C::eR},
    };
    for (const auto& [input, swizzle] : cases) {
        EXPECT_EQ(L::ComponentSwizzle(input), swizzle) << input;
    }
    // x in the lowest byte.
    const vk::ComponentMapping mapping = L::ComponentMapping(0x01000504);
    // Read from the low end, 0x01000504 holds the bytes 04, 05, 00 and 01, which become R, G, Zero
    // and One for r, g, b and a.
    EXPECT_EQ(mapping.r, C::eR);
    EXPECT_EQ(mapping.g, C::eG);
    EXPECT_EQ(mapping.b, C::eZero);
    EXPECT_EQ(mapping.a, C::eOne);
}

TEST(LiverpoolToVk, SampleCounts) {
    using B = vk::SampleCountFlagBits;
    // RawNumSamples takes the count as it is, with no regard to what a device supports; NumSamples
    // below is the one that adjusts it.
    const std::pair<uint32_t, B> raw[] = {
        {1, B::e1}, {2, B::e2}, {4, B::e4}, {8, B::e8}, {16, B::e16}};
    for (const auto& [count, bit] : raw) {
        EXPECT_EQ(L::RawNumSamples(count), bit) << count;
    }
    struct Case {
        uint32_t count;
        vk::SampleCountFlags supported;
        B result;
    };
    // The result is the highest supported count that does not exceed the request. For 4 with only
    // 2 and 8 supported, 4 is missing and 8 is too many, so 2 is chosen. An empty support set
    // still yields one sample.
    const Case cases[] = {
        {8, B::e1 | B::e2 | B::e4, B::e4},
        {8, B::e1 | B::e2 | B::e4 | B::e8, B::e8},
        {8, B::e1, B::e1},
        {16, B::e1 | B::e4, B::e4},
        {1, {}, B::e1},
        {2, {}, B::e1},
        {16, {}, B::e1},
        {4, B::e2 | B::e8, B::e2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(L::NumSamples(c.count, c.supported), c.result)
            << c.count << " " << vk::to_string(c.supported);
    }
}

TEST(LiverpoolToVkDeathTest, ValuesOutsideTheirFieldStop) {
    // EXPECT_EXIT runs its statement in a child process, so the test carries on after each stop.
    // Both the exit code and a match in the child's standard error are required.
    const auto exits = testing::ExitedWithCode(23);
    EXPECT_EXIT(L::StencilOp(16), exits, "Unreachable code!");
    EXPECT_EXIT(L::CompareOp(8), exits, "Unreachable code!");
    EXPECT_EXIT(L::DepthCompare(8), exits, "Unreachable code!");
    // Each value here lies in a gap of the PrimitiveType table or just past its end, and the
    // message must name it. 20 is absent because it warns and returns.
    for (uint32_t type : {0u, 7u, 8u, 14u, 16u, 18u, 22u}) {
        EXPECT_EXIT(L::PrimitiveType(type), exits,
                    "Unreachable code!\nUnimplemented primitive type: " + std::to_string(type));
    }
    EXPECT_EXIT(L::IsPrimitiveCulled(7), exits, "Unreachable code!");
    EXPECT_EXIT(L::IsPrimitiveCulled(22), exits, "Unreachable code!");
    EXPECT_EXIT(L::PolygonMode(3), exits, "Unreachable code!");
    EXPECT_EXIT(L::CullMode(4), exits, "Unreachable code!");
    EXPECT_EXIT(L::FrontFace(2), exits, "Unreachable code!");
    EXPECT_EXIT(L::BlendFactor(11), exits, "Unreachable code!\nUnknown blend factor: 11");
    EXPECT_EXIT(L::BlendFactor(12), exits, "Unknown blend factor: 12");
    EXPECT_EXIT(L::BlendFactor(21), exits, "Unknown blend factor: 21");
    EXPECT_EXIT(L::BlendOp(5), exits, "Unreachable code!\nUnknown blend op: 5");
    // The message prints the value in decimal: 0x5B is 5 * 16 + 11 = 91.
    EXPECT_EXIT(L::LogicOp(0x5B), exits, "Unreachable code!\nUnknown logic op 91");
    EXPECT_EXIT(L::ClampMode(8), exits, "Unreachable code!");
    EXPECT_EXIT(L::Filter(4), exits, "Unreachable code!");
    EXPECT_EXIT(L::MipFilter(3), exits, "Unreachable code!");
    EXPECT_EXIT(L::BorderColor(4), exits, "Unreachable code!");
    // 2 lies in the gap between the constants 0 and 1 and the channels 4 to 7; 8 is the first
    // value past them.
    EXPECT_EXIT(L::ComponentSwizzle(2), exits, "Unreachable code!");
    EXPECT_EXIT(L::ComponentSwizzle(8), exits, "Unreachable code!");
    // Three of the four bytes are valid, so one bad byte, here the lowest, is enough to stop.
    EXPECT_EXIT(L::ComponentMapping(0x04040403), exits, "Unreachable code!");
    EXPECT_EXIT(L::RawNumSamples(0), exits, "Unreachable code!");
    EXPECT_EXIT(L::RawNumSamples(32), exits, "Unreachable code!");
    // 6 is not a sample count, so it is refused rather than lowered to the supported 1.
    EXPECT_EXIT(L::NumSamples(6, vk::SampleCountFlagBits::e1), exits, "Unreachable code!");
}

} // namespace
