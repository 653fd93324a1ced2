// Two consecutive draws that differ in one thing a pipeline may or may not depend on: a V#'s
// address, stride or format, a T#'s address or number format, where a descriptor table lies or
// what it holds, the pixel program, a blend or depth register. On lavapipe with the validation
// layer, in each draw configuration the ctest variants give (draw pipe, texture helper,
// draw-preparation workers), the second draw must show its own state over the first.
// Without preparation workers the pipeline lookup's memo of the last lookup answers the second
// draw exactly when nothing the pipeline is built from changed: an address moves without a new
// lookup; a format, number type or buffer stride the recompiled code depends on (the program's
// specialisation) makes one, as does a program, a blend or depth register, or a table whose
// contents changed behind the same pointer. With workers, a worker keeps its last key for the
// second draw on the same condition. A change made after the workers prepared the second draw
// (a program rewritten at its address, a table rewritten behind its pointer) is one its record
// cannot know: the command-processor thread must refuse that record and look the draw up itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/support/hang_bound.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"

namespace DrawScenes {
namespace SharpChangeScenes {
namespace {

// The target's 32 columns sample texel columns 2x and 2x + 1 of a 64-texel row, which read
// alike; its 32 rows sample the texture's 32 rows.
constexpr uint32_t kTexWidth = 64;
constexpr uint32_t kTexHeight = 32;
constexpr uint64_t kTextureA = kTextureArea;
constexpr uint64_t kTextureB = kTextureArea + uint64_t{kTexWidth} * kTexHeight * 4;
constexpr uint64_t kVertexArea = kBufferArea + 0x8000;
constexpr uint64_t kTableArea = kBufferArea + 0x9000;
constexpr uint32_t kSrgb = 9;

enum class Texture { A, B, ASrgb };
// What the colour slot's program exports: the colour in its user data, or parameter 0.
enum class ColourProgram { User, Param };
constexpr std::array<float, 4> kUserColour = {0.25f, 0.5f, 0.75f, 1.0f};
enum class Region { Full, Left, Right };
// Positions as two 32-bit floats 8 bytes apart, the same 16 bytes apart, or two 16-bit floats.
enum class Layout { Stride8, Stride16, Half };

Pixel TexelA(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>((x / 2) * 7 + 3), static_cast<uint8_t>(y * 7 + 1), 200, 255};
}
Pixel TexelB(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(250 - (x / 2) * 5), 90, static_cast<uint8_t>(y * 6 + 11), 255};
}

uint8_t Unorm(double value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

uint8_t SrgbToLinear(uint8_t value) {
    const double c = value / 255.0;
    const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    return static_cast<uint8_t>(std::lround(linear * 255));
}

// What target pixel (x, y) shows of a texture.
Pixel Sampled(Texture texture, uint32_t x, uint32_t y) {
    const uint32_t tx = 2 * x + 1;
    switch (texture) {
    case Texture::A:
        return TexelA(tx, y);
    case Texture::B:
        return TexelB(tx, y);
    case Texture::ASrgb: {
        const Pixel a = TexelA(tx, y);
        return {SrgbToLinear(a[0]), SrgbToLinear(a[1]), SrgbToLinear(a[2]), a[3]};
    }
    }
    return kAnyPixel;
}

bool Covers(Region region, uint32_t x) {
    return region == Region::Full || (region == Region::Left ? x < 16 : x >= 16);
}

std::array<uint32_t, 8> TextureSharpOf(Texture texture) {
    std::array<uint32_t, 8> sharp =
        TextureSharp(texture == Texture::B ? kTextureB : kTextureA, kTexWidth, kTexHeight);
    if (texture == Texture::ASrgb) {
        sharp[1] |= kSrgb << 26;
    }
    return sharp;
}

uint64_t VerticesAt(Region region, Layout layout) {
    const uint64_t index = static_cast<uint64_t>(region) * 3 + static_cast<uint64_t>(layout);
    return kVertexArea + index * 0x100;
}

std::array<uint32_t, 4> VertexSharp(Region region, Layout layout) {
    const uint64_t at = VerticesAt(region, layout);
    constexpr uint32_t kSelects = 4 | 5u << 3 | 6u << 6 | 7u << 9;
    constexpr uint32_t kFloat = 7u << 12;
    switch (layout) {
    case Layout::Stride8:
        return PositionSharp(at, 6);
    case Layout::Stride16:
        return {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32) | 16u << 16, 6,
                kSelects | kFloat | 11u << 15};
    case Layout::Half:
        return {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32) | 4u << 16, 6,
                kSelects | kFloat | 5u << 15};
    }
    return {};
}

// One draw of a quad over its region, textured through the T# in the pixel user data or, with
// a table, through the table's T#.
struct DrawSpec {
    Region region = Region::Full;
    Layout layout = Layout::Stride8;
    Texture texture = Texture::A;
    int table = -1; // 0 or 1: ps_table_texture reads the table
    bool colour = false; // the pixel stage is the colour slot's program (kUserColour in user data)
    uint32_t blend = 0;
    uint32_t depth_control = 0;
};

struct Row {
    const char* name;
    DrawSpec first;
    DrawSpec second;
    bool hit;
    // The tables' T#s before the first draw, and a rewrite of table 0 after it (then the second
    // draw goes in a submission of its own).
    std::array<Texture, 2> tables = {Texture::A, Texture::B};
    std::optional<Texture> rewrite = std::nullopt;
    // The colour slot's program replaced by another at the same address after the first draw
    // (the second draw then goes in a submission of its own).
    std::optional<ColourProgram> reprogram = std::nullopt;
    // The rewrite or the new program lands after the workers prepared the second submission.
    bool behind_gate = false;
    // With workers, whether the second draw (in a submission of its own) takes its record.
    std::optional<bool> record_used = std::nullopt;
};

constexpr uint32_t kBlendOneZero = 1u << 30 | 1u; // src ONE, dst ZERO, add: the source
constexpr uint32_t kDepthAlways = 1u << 1 | 7u << 4; // Z_ENABLE, ZFUNC always; no depth target
// The source too, through a separate alpha equation: another state that shows the same pixels.
constexpr uint32_t kBlendOneZeroSeparate = 1u << 30 | 1u << 29 | 1u << 16 | 1u;

// What the first draw is followed by before the second: nothing, itself again, or draws of
// another state and itself by turns (the second then switches back to the first draw's lookup,
// proved while the other state was drawn between).
enum class Between { Nothing, FirstAgain, OtherState };

const Row kRows[] = {
    {"nothing changed", {}, {}, true},
    {"the V#'s address", {.region = Region::Left}, {.region = Region::Right}, true},
    // The buffer's stride is part of the vertex program's specialisation.
    {"the V#'s stride",
     {.region = Region::Left},
     {.region = Region::Right, .layout = Layout::Stride16},
     false},
    {"the V#'s data format",
     {.region = Region::Left},
     {.region = Region::Right, .layout = Layout::Half},
     false},
    {"the T#'s address", {}, {.region = Region::Left, .texture = Texture::B}, true},
    // An sRGB read is chosen in the recompiled code.
    {"the T#'s number format", {}, {.region = Region::Left, .texture = Texture::ASrgb}, false},
    {"the pixel program", {}, {.region = Region::Left, .table = 1}, false},
    {"CB_BLEND0_CONTROL",
     {},
     {.region = Region::Left, .texture = Texture::B, .blend = kBlendOneZero},
     false},
    {"DB_DEPTH_CONTROL",
     {},
     {.region = Region::Left, .texture = Texture::B, .depth_control = kDepthAlways},
     false},
    {"the table pointer, to a table of the same kinds of descriptors",
     {.table = 0},
     {.region = Region::Left, .table = 1},
     true},
    {"the T# address in the table behind the same pointer",
     {.table = 0},
     {.region = Region::Left, .table = 0},
     true,
     {Texture::A, Texture::B},
     Texture::B},
    {"the T# number format in the table behind the same pointer",
     {.table = 0},
     {.region = Region::Left, .table = 0},
     false,
     {Texture::A, Texture::B},
     Texture::ASrgb},
    {"the T# address in the table, rewritten after the workers prepared the draw",
     {.table = 0},
     {.region = Region::Left, .table = 0},
     true,
     {Texture::A, Texture::B},
     Texture::B,
     std::nullopt,
     true,
     false},
    {"the T# number format in the table, rewritten after the workers prepared the draw",
     {.table = 0},
     {.region = Region::Left, .table = 0},
     false,
     {Texture::A, Texture::B},
     Texture::ASrgb,
     std::nullopt,
     true,
     false},
    {"the pixel program's words rewritten at its address",
     {.colour = true},
     {.region = Region::Left, .colour = true},
     false,
     {Texture::A, Texture::B},
     std::nullopt,
     ColourProgram::Param,
     false,
     true},
    {"the pixel program's words rewritten at its address after the workers prepared the draw",
     {.colour = true},
     {.region = Region::Left, .colour = true},
     false,
     {Texture::A, Texture::B},
     std::nullopt,
     ColourProgram::Param,
     true,
     false},
};

class SharpChangeSceneTest : public DrawSceneTest {
protected:
    void SetUpOnLavapipe() override {
        // Without the variable the lookups are the pipeline cache's own, so that the memo's
        // answers can be counted; the prep variants set it.
        const bool unset = std::getenv("DUSKREND_PREP_WORKERS") == nullptr;
        if (unset) {
            setenv("DUSKREND_PREP_WORKERS", "0", 1);
        }
        DrawSceneTest::SetUpOnLavapipe();
        if (unset) {
            unsetenv("DUSKREND_PREP_WORKERS");
        }
    }
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0101);
        ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0102);
        ps_table = PlaceProgram(2, ProgramWords("ps_table_texture"), 0x5EED0103);
        colour_ps = PlaceProgram(3, ProgramWords("ps_user_colour"), 0x5EED0104);
        for (uint32_t y = 0; y < kTexHeight; ++y) {
            for (uint32_t x = 0; x < kTexWidth; ++x) {
                std::memcpy(Guest(kTextureA + (uint64_t{y} * kTexWidth + x) * 4),
                            TexelA(x, y).data(), 4);
                std::memcpy(Guest(kTextureB + (uint64_t{y} * kTexWidth + x) * 4),
                            TexelB(x, y).data(), 4);
            }
        }
        PutQuads();
    }

    // Every region's quad (two triangles) in every layout, before the first draw.
    static void PutQuads() {
        for (const Region region : {Region::Full, Region::Left, Region::Right}) {
            const float x0 = region == Region::Right ? 0.0f : -1.0f;
            const float x1 = region == Region::Left ? 0.0f : 1.0f;
            const float xy[12] = {x0, -1, x1, -1, x0, 1, x1, -1, x1, 1, x0, 1};
            for (const Layout layout : {Layout::Stride8, Layout::Stride16, Layout::Half}) {
                uint8_t* at = Guest(VerticesAt(region, layout));
                for (uint32_t v = 0; v < 6; ++v) {
                    if (layout == Layout::Half) {
                        const auto half = [](float f) -> uint16_t {
                            return f < 0 ? 0xBC00 : f > 0 ? 0x3C00 : 0;
                        };
                        const uint16_t h[2] = {half(xy[2 * v]), half(xy[2 * v + 1])};
                        std::memcpy(at + 4 * v, h, 4);
                    } else {
                        std::memcpy(at + (layout == Layout::Stride8 ? 8 : 16) * v, xy + 2 * v, 8);
                    }
                }
            }
        }
    }

    uint64_t TableAt(int table) const { return kTableArea + static_cast<uint64_t>(table) * 0x100; }

    void WriteTable(int table, Texture texture) {
        std::array<uint32_t, 12> words{};
        const std::array<uint32_t, 8> tsharp = TextureSharpOf(texture);
        std::copy(tsharp.begin(), tsharp.end(), words.begin());
        std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), words.begin() + 8);
        HostWrite(TableAt(table), words.data(), sizeof(words));
    }

    // The colour slot's program, written through the page tracking as the game's writes would.
    void PutColourProgram(ColourProgram program) {
        const std::vector<uint32_t> code =
            ProgramWords(program == ColourProgram::User ? "ps_user_colour" : "ps_param_colour");
        const uint64_t hash = program == ColourProgram::User ? 0x5EED0104 : 0x5EED0105;
        std::vector<uint32_t> words = code;
        words.resize(code.size() + 6);
        uint32_t* info = words.data() + code.size();
        std::memcpy(info, "OrbShdr", 7);
        reinterpret_cast<uint8_t*>(info)[7] = 7;
        info[2] = static_cast<uint32_t>(code.size()) << 10 | 0x3FF;
        info[3] = 0;
        std::memcpy(info + 4, &hash, sizeof(hash));
        HostWrite(colour_ps, words.data(), words.size() * 4);
    }

    void WriteDraw(TestSupport::Pm4Writer& dcb, const DrawSpec& d) {
        SetVsShader(dcb, VsBlock(vs, 4));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, VertexSharp(d.region, d.layout));
        if (d.colour) {
            SetPsShader(dcb, PsBlock(colour_ps, 4, 1));
            std::array<uint32_t, 4> user{};
            std::memcpy(user.data(), kUserColour.data(), sizeof(user));
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, user);
        } else if (d.table < 0) {
            SetPsShader(dcb, PsBlock(ps, 12, 1));
            std::array<uint32_t, 12> user{};
            const std::array<uint32_t, 8> tsharp = TextureSharpOf(d.texture);
            std::copy(tsharp.begin(), tsharp.end(), user.begin());
            std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), user.begin() + 8);
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, user);
        } else {
            SetPsShader(dcb, PsBlock(ps_table, 2, 1));
            const uint64_t table = TableAt(d.table);
            const std::array<uint32_t, 2> user{static_cast<uint32_t>(table),
                                               static_cast<uint32_t>(table >> 32)};
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, user);
        }
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_BLEND0_CONTROL, {d.blend});
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {d.depth_control});
        DrawAuto(dcb, 6);
    }

    // One row: the first draw (and what follows it), then the second, and the target.
    void CheckRow(const Row& row, int pass, Between between) {
        const bool first_twice = between == Between::FirstAgain;
        Vulkan::PipelineCache& cache = rasterizer->GetPipelineCache();
        const bool prepared = rasterizer->GetDrawPreparation() != nullptr;
        SCOPED_TRACE(testing::Message()
                     << row.name << ", pass " << pass
                     << (first_twice                          ? ", first draw twice"
                         : between == Between::OtherState ? ", another state between"
                                                          : ""));
        SceneState state;
        // Every row of both passes has a target of its own inside the targets' area (a
        // 32x32 target takes 4 KiB).
        next_target += 64 * 1024;
        ASSERT_LE(next_target + 64 * 1024, kTextureArea);
        state.target.address = next_target;
        PatternTarget(state.target);
        WriteTable(0, row.tables[0]);
        WriteTable(1, row.tables[1]);
        PutColourProgram(ColourProgram::User);
        const bool split = row.rewrite || row.reprogram;
        const auto change = [&] {
            if (row.rewrite) {
                WriteTable(0, *row.rewrite);
            }
            if (row.reprogram) {
                PutColourProgram(*row.reprogram);
            }
        };
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        WriteDraw(dcb, row.first);
        if (first_twice) {
            WriteDraw(dcb, row.first);
        } else if (between == Between::OtherState) {
            // Both states kept, then each found again: the first's answer is proved, and the
            // other's found after it.
            DrawSpec other = row.first;
            other.blend = kBlendOneZeroSeparate;
            WriteDraw(dcb, other);
            WriteDraw(dcb, row.first);
            WriteDraw(dcb, other);
        }
        if (split) {
            RunPrepared(dcb);
            if (!row.behind_gate || !prepared) {
                change();
            }
            dcb = {};
            WriteSceneState(dcb, state);
        }
        const uint64_t hits = cache.GraphicsLookupMemoHits();
        const uint64_t kept = cache.WorkerKeysKept();
        const uint64_t taken = cache.PreparedRecordsTaken();
        WriteDraw(dcb, row.second);
        if (row.behind_gate && prepared) {
            RunGated(dcb, change);
        } else {
            RunPrepared(dcb);
        }
        // Unsplit, the draws found again run with the second and are hits of their own.
        const uint64_t repeat_hits = split                               ? 0
                                     : between == Between::FirstAgain ? 1
                                     : between == Between::OtherState ? 2
                                                                      : 0;
        if (!prepared) {
            EXPECT_EQ(cache.GraphicsLookupMemoHits() - hits, (row.hit ? 1u : 0u) + repeat_hits);
        } else if (pass == 1 && !split && between == Between::Nothing) {
            EXPECT_EQ(cache.WorkerKeysKept() - kept, row.hit ? 1u : 0u);
        }
        if (prepared && pass == 1 && row.record_used && between == Between::Nothing) {
            EXPECT_EQ(cache.PreparedRecordsTaken() - taken, *row.record_used ? 1u : 0u);
        }
        const auto shown = [&](const DrawSpec& d, bool second, uint32_t x, uint32_t y) {
            if (d.colour) {
                if (second && row.reprogram == ColourProgram::Param) {
                    return Pixel{Unorm((x + 0.5) / state.target.width),
                                 Unorm((y + 0.5) / state.target.height), 0, 255};
                }
                return Pixel{Unorm(kUserColour[0]), Unorm(kUserColour[1]),
                             Unorm(kUserColour[2]), Unorm(kUserColour[3])};
            }
            const Texture texture =
                d.table < 0 ? d.texture
                : d.table == 1
                    ? row.tables[1]
                    : (second && row.rewrite ? *row.rewrite : row.tables[0]);
            return Sampled(texture, x, y);
        };
        const auto expected = [&](uint32_t x, uint32_t y) {
            if (Covers(row.second.region, x)) {
                return shown(row.second, true, x, y);
            }
            return Covers(row.first.region, x) ? shown(row.first, false, x, y)
                                               : PatternTexel(x, y);
        };
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected, 1),
                  0u);
    }

    uint64_t vs = 0;
    uint64_t ps = 0;
    uint64_t ps_table = 0;
    uint64_t colour_ps = 0;
    uint64_t next_target = kTargetArea;
};

TEST_F(SharpChangeSceneTest, SecondDrawShowsItsOwnStateAndIsLookedUpAgainOnlyWhenItMustBe) {
    // The first pass compiles every program and permutation; the second meets them compiled
    // (a worker only finds what is compiled already).
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : kRows) {
            CheckRow(row, pass, Between::Nothing);
        }
    }
}

// The same rows after the first draw was answered by the memo once: the second draw then meets
// the memo's last proved answer, which it may take only when none of its stages' programs,
// program words or descriptor facts changed. Each change must still be seen.
TEST_F(SharpChangeSceneTest, SecondDrawAfterARepeatedFirstDrawSeesEveryChange) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : kRows) {
            CheckRow(row, pass, Between::FirstAgain);
        }
    }
}

// The same rows with a draw of another state between: the second draw switches back to the
// first draw's lookup and meets its proved answer, kept while the other state was drawn. It
// may take it only when nothing of its stages changed since.
TEST_F(SharpChangeSceneTest, SecondDrawSwitchingBackFromAnotherStateSeesEveryChange) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : kRows) {
            CheckRow(row, pass, Between::OtherState);
        }
    }
}

} // namespace
} // namespace SharpChangeScenes
} // namespace DrawScenes
