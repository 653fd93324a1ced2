// Indexed draws whose vertex and pixel stages both read the draw's own 64-byte constant record
// through a V# in their user data, as a game's draws do: the vertex stage moves the quad by the
// record's dwords 4-5, the pixel stage exports dwords 0-3 plus dwords 4-7. Each row draws into a
// patterned target of its own and is checked against the picture worked out here:
// - every draw with its own record at a new address;
// - one record read by two draws, rewritten between them by an IT_WRITE_DATA packet;
// - a record the GPU wrote (a GDS fill copied over it by IT_DMA_DATA), whose guest bytes are
//   stale;
// - the two stages reading the same address with V#s of different sizes (the pixel stage's
//   16-byte V# reads zeros past it), or one of them with a stride.
// With the draw pipe off, a draw's buffer reads on the command processor take one hold of the
// guest-memory lock between them. Draws sharing one index range among their own records bind it
// once in a command buffer, and each change of the indices between two draws is drawn.
// Over pages the page manager protects for real, the CPU's plain stores between submissions and
// the GPU's writes share one page in either order: each draw sees the newest bytes of both.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory/guest_memory_lock.h"
#include "video_core/page_manager.h"
#include "runtime/gpu_services/memory_manager.h"
#include "tests/common/scoped_env.h"
#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/vulkan/harness/command_census.h"

namespace DrawScenes {
namespace SharedRecordScenes {
namespace {

constexpr uint64_t kSharedQuadCorners = kBufferArea + 0xA000;
constexpr uint64_t kSharedQuadIndices = kBufferArea + 0xA100;
constexpr uint64_t kRecordArea = kBufferArea + 0xB000;
constexpr uint32_t kRecordBytes = 64;
// The unit quad's corners: [-0.25, 0.25] square; each draw moves it into a quadrant.
constexpr std::array<float, 8> kUnitQuad{-0.25f, -0.25f, 0.25f, -0.25f,
                                         -0.25f, 0.25f,  0.25f, 0.25f};

// What one draw's record says: the quad's offset and its colour.
struct Quad {
    float dx;
    float dy;
    std::array<float, 4> colour;
};

// Record words: dwords 0-3 the colour less dwords 4-7 (the pixel stage adds them back), dwords
// 4-5 the offset, the rest zero.
std::array<float, 16> RecordOf(const Quad &quad) {
    std::array<float, 16> words{};
    words[0] = quad.colour[0] - quad.dx;
    words[1] = quad.colour[1] - quad.dy;
    words[2] = quad.colour[2];
    words[3] = quad.colour[3];
    words[4] = quad.dx;
    words[5] = quad.dy;
    return words;
}

Quad QuadAt(uint32_t quadrant, uint32_t shade) {
    const float dx = (quadrant & 1) != 0 ? 0.5f : -0.5f;
    const float dy = (quadrant & 2) != 0 ? 0.5f : -0.5f;
    return {dx, dy, {0.125f * static_cast<float>(shade + 1), 0.75f, 0.5f - 0.0625f * shade, 1.0f}};
}

Pixel Unorm(const std::array<float, 4> &colour) {
    Pixel pixel{};
    for (uint32_t c = 0; c < 4; ++c) {
        pixel[c] = static_cast<uint8_t>(std::lround(std::clamp(colour[c], 0.0f, 1.0f) * 255.0f));
    }
    return pixel;
}

// A raw V# of `bytes` bytes at `address`: 32-bit float dwords, stride `stride`.
std::array<uint32_t, 4> RecordSharp(uint64_t address, uint32_t bytes, uint32_t stride = 0) {
    return {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32) | stride << 16,
            stride == 0 ? bytes : bytes / stride,
            4 | 5u << 3 | 6u << 6 | 7u << 9 | 4u << 15 | 7u << 12};
}

class SharedRecordSceneTest : public DrawSceneTest {
protected:
    // One draw: its record's address and the V#s the two stages read it through.
    struct Draw {
        uint64_t record;
        std::array<uint32_t, 4> vs_sharp;
        std::array<uint32_t, 4> ps_sharp;
    };

    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_record_offset"), 0x5EED0121);
        ps = PlaceProgram(1, ProgramWords("ps_record_colour"), 0x5EED0122);
        PutPositions(kSharedQuadCorners, {kUnitQuad[0], kUnitQuad[1], kUnitQuad[2], kUnitQuad[3],
                                          kUnitQuad[4], kUnitQuad[5], kUnitQuad[6], kUnitQuad[7]});
        PutIndices(kSharedQuadIndices, {0, 1, 2, 2, 1, 3});
    }

    static uint64_t RecordAddress(uint32_t slot) {
        return kRecordArea + uint64_t{slot} * kRecordBytes;
    }
    // Written as the game's CPU writes it: a page the GPU side watches takes its write fault.
    void PutRecord(uint32_t slot, const Quad &quad) {
        const std::array<float, 16> words = RecordOf(quad);
        HostWrite(RecordAddress(slot), words.data(), sizeof(words));
    }
    static Draw Both(uint32_t slot) {
        const uint64_t address = RecordAddress(slot);
        return {address, RecordSharp(address, kRecordBytes), RecordSharp(address, kRecordBytes)};
    }

    // A DCB over a fresh patterned target with both programs set.
    TestSupport::Pm4Writer Begin() {
        next_target += 256 * 1024;
        state.target.address = next_target;
        PatternTarget(state.target);
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 8));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        return dcb;
    }
    static void WriteDraw(TestSupport::Pm4Writer &dcb, const Draw &draw) {
        WriteDraw(dcb, draw.vs_sharp, draw.ps_sharp);
    }
    static void WriteDraw(TestSupport::Pm4Writer &dcb, const std::array<uint32_t, 4> &vs_sharp,
                          std::span<const uint32_t> ps_user) {
        std::array<uint32_t, 8> vs_user{};
        const std::array<uint32_t, 4> corners = PositionSharp(kSharedQuadCorners, 4);
        std::copy(corners.begin(), corners.end(), vs_user.begin());
        std::copy(vs_sharp.begin(), vs_sharp.end(), vs_user.begin() + 4);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, vs_user);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
        DrawIndexOffset(dcb, kSharedQuadIndices, 6, 0, 6);
    }

    // The patterned target with each quad over it in its colour, the later over the earlier.
    size_t Mismatches(const std::vector<Quad> &quads) {
        const uint32_t w = state.target.width;
        const uint32_t h = state.target.height;
        return CountMismatches(
            ReadTarget(state.target), w,
            [&](uint32_t x, uint32_t y) {
                Pixel pixel = PatternTexel(x, y);
                // Pixel centres lie 1/32 of the half-width from the quad's edges: no edge rule.
                const double px = (x + 0.5) / w * 2 - 1;
                const double py = (y + 0.5) / h * 2 - 1;
                for (const Quad &quad : quads) {
                    if (std::abs(px - quad.dx) < 0.25 && std::abs(py - quad.dy) < 0.25) {
                        pixel = Unorm(quad.colour);
                    }
                }
                return pixel;
            },
            1);
    }

    // Guest-memory locks the command processor took while running the DCB.
    uint64_t RunCountingLocks(TestSupport::Pm4Writer &dcb) {
        uint64_t before = 0;
        liverpool->SendCommand([&] { before = guest_memory_lock_takes(); }, true);
        Run(dcb);
        uint64_t after = 0;
        liverpool->SendCommand([&] { after = guest_memory_lock_takes(); }, true);
        return after - before;
    }

    // Marks where the command processor stops in the middle of a DCB for the CPU to write.
    static constexpr uint64_t kReached = kLabelArea + 0x2100;
    static constexpr uint64_t kGo = kLabelArea + 0x2108;
    static void StopForTheCpu(TestSupport::Pm4Writer &dcb) {
        *Guest<uint32_t>(kReached) = 0;
        *Guest<uint32_t>(kGo) = 0;
        dcb.WriteData(kReached, {1});
        dcb.WaitMemory(kGo, 3, 1);
    }
    // Runs the DCB; once the command processor waits at StopForTheCpu, `write` runs on this
    // thread and the DCB goes on: the draws on both sides share one submission.
    void RunWritingBetween(TestSupport::Pm4Writer &dcb, const std::function<void()> &write) {
        const uint64_t label = kLabelArea + 8 * (++runs % 512);
        *Guest<uint32_t>(label) = 0;
        dcb.WriteData(label, {runs});
        liverpool->SubmitGraphics(dcb.span(), {});
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        while (std::atomic_ref{*Guest<uint32_t>(kReached)}.load() != 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the DCB did not stop";
            std::this_thread::yield();
        }
        write();
        std::atomic_ref{*Guest<uint32_t>(kGo)}.store(1);
        while (std::atomic_ref{*Guest<uint32_t>(label)}.load() != runs) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the DCB did not finish";
            std::this_thread::yield();
        }
        liverpool->SendCommand([this] { scheduler->Finish(); }, true);
    }

    SceneState state;
    uint64_t vs = 0;
    uint64_t ps = 0;
    uint64_t next_target = kTargetArea;
};

TEST_F(SharedRecordSceneTest, EachDrawItsOwnRecordReadByBothStages) {
    std::vector<Quad> quads;
    TestSupport::Pm4Writer dcb = Begin();
    for (uint32_t d = 0; d < 8; ++d) {
        quads.push_back(QuadAt(d % 4, d));
        PutRecord(d, quads.back());
        WriteDraw(dcb, Both(d));
    }
    Run(dcb);
    EXPECT_EQ(Mismatches(quads), 0u);
}

TEST_F(SharedRecordSceneTest, ARecordRewrittenBetweenTwoDrawsOfOneSubmission) {
    const Quad first = QuadAt(0, 1);
    const Quad second = QuadAt(3, 5);
    PutRecord(0, first);
    TestSupport::Pm4Writer dcb = Begin();
    WriteDraw(dcb, Both(0));
    const std::array<float, 16> words = RecordOf(second);
    std::array<uint32_t, 16> dwords;
    std::memcpy(dwords.data(), words.data(), sizeof(words));
    dcb.WriteData(RecordAddress(0), {dwords[0], dwords[1], dwords[2], dwords[3], dwords[4],
                                     dwords[5], dwords[6], dwords[7]});
    WriteDraw(dcb, Both(0));
    Run(dcb);
    EXPECT_EQ(Mismatches({first, second}), 0u);
}

// The quad's corners (a formatted buffer, bound from the buffer cache's arena) rewritten between
// two draws by an IT_WRITE_DATA packet: the second draw shows the new corners.
TEST_F(SharedRecordSceneTest, CornersRewrittenBetweenTwoDrawsOfOneSubmission) {
    const Quad quad = QuadAt(0, 4);
    PutRecord(0, quad);
    TestSupport::Pm4Writer dcb = Begin();
    WriteDraw(dcb, Both(0));
    // The unit quad moved by (+1, +1) (quadrant 3 of the record's offset).
    std::array<uint32_t, 8> moved;
    for (uint32_t i = 0; i < 8; ++i) {
        const float value = kUnitQuad[i] + 1.0f;
        std::memcpy(&moved[i], &value, 4);
    }
    dcb.WriteData(kSharedQuadCorners,
                  {moved[0], moved[1], moved[2], moved[3], moved[4], moved[5], moved[6], moved[7]});
    WriteDraw(dcb, Both(0));
    Run(dcb);
    Quad shifted = quad;
    shifted.dx += 1.0f;
    shifted.dy += 1.0f;
    EXPECT_EQ(Mismatches({quad, shifted}), 0u);
}

// The GPU fills a GDS range with one float and copies it over the record: every dword of the
// record then holds it, while guest memory still holds another record's words.
TEST_F(SharedRecordSceneTest, ARecordTheGpuWroteIsReadAsTheGpuLeftIt) {
    constexpr float kFill = 0.25f;
    uint32_t fill_bits = 0;
    std::memcpy(&fill_bits, &kFill, 4);
    PutRecord(0, QuadAt(2, 3));
    PutRecord(1, QuadAt(1, 6));
    TestSupport::Pm4Writer dcb = Begin();
    WriteDraw(dcb, Both(1));
    dcb.DmaData(2, 1, fill_bits, 0, kRecordBytes);
    dcb.DmaData(1, 0, 0, RecordAddress(0), kRecordBytes);
    WriteDraw(dcb, Both(0));
    Run(dcb);
    // Offset (0.25, 0.25); each channel 0.25 + 0.25.
    EXPECT_EQ(Mismatches({QuadAt(1, 6), Quad{kFill, kFill, {0.5f, 0.5f, 0.5f, 0.5f}}}), 0u);
}

// The stages read the same address through V#s that differ: the pixel stage's covers only the
// colour's 16 bytes (it reads zeros for dwords 4-7, so it shows the record's dwords 0-3 as they
// are), or has a stride. Each must bind what its own V# says.
TEST_F(SharedRecordSceneTest, StagesReadingOneAddressThroughDifferentSharps) {
    struct Row {
        const char *name;
        uint32_t ps_bytes;
        uint32_t ps_stride;
    };
    const Row rows[] = {
        {"the pixel stage's V# is 16 bytes", 16, 0},
        {"the pixel stage's V# has a 16-byte stride", 64, 16},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Quad quad = QuadAt(2, 2);
        PutRecord(0, quad);
        TestSupport::Pm4Writer dcb = Begin();
        Draw draw = Both(0);
        draw.ps_sharp = RecordSharp(RecordAddress(0), row.ps_bytes, row.ps_stride);
        WriteDraw(dcb, draw);
        Run(dcb);
        Quad shown = quad;
        if (row.ps_bytes == 16) {
            const std::array<float, 16> words = RecordOf(quad);
            shown.colour = {words[0], words[1], words[2], words[3]};
        }
        EXPECT_EQ(Mismatches({shown}), 0u);
    }
}

// Two draws in a row, the second differing from the first in one way that must reach its
// shaders: a draw's record is copied once and shared by its stages, and a record copied before
// in the same submission is bound again while guest memory still holds its bytes. Each row
// fails if one of those shortcuts let the change pass (the first row is the one they serve).
TEST_F(SharedRecordSceneTest, EachChangeBetweenConsecutiveDrawsReachesTheShaders) {
    enum class Change {
        Nothing,          // the same record again: its copy is bound again
        Rewritten,        // the record's words rewritten at the same address by a packet
        RewrittenByCpu,   // ... by the CPU while the command processor waits between the draws
        NewAddress,       // the next draw's record at another address
        FewerBytes,       // the pixel stage's V# covers only the colour's 16 bytes
        StrideOfOne,      // ... as one record of a 16-byte stride
        WrittenByTheGpu,  // a GDS fill copied over the record by IT_DMA_DATA
        StagesApart,      // the vertex stage reads record 0, the pixel stage record 1
    };
    struct Row {
        const char* name;
        Change change;
    };
    const Row rows[] = {
        {"nothing changed", Change::Nothing},
        {"the record rewritten at the same address", Change::Rewritten},
        {"the record rewritten by the CPU within the submission", Change::RewrittenByCpu},
        {"a record at a new address", Change::NewAddress},
        {"the pixel stage's V# of fewer bytes", Change::FewerBytes},
        {"the pixel stage's V# one record of a 16-byte stride", Change::StrideOfOne},
        {"the record written by the GPU", Change::WrittenByTheGpu},
        {"the stages reading different records", Change::StagesApart},
    };
    constexpr float kFill = 0.25f;
    uint32_t fill_bits = 0;
    std::memcpy(&fill_bits, &kFill, 4);
    // Every row's records on one page: after the row whose record the GPU writes, the page is
    // the GPU's, and the later rows' CPU writes must reach it as a game's stores do.
    uint32_t row_index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t a = 2 * ++row_index;
        const uint32_t b = a + 1;
        const Quad first = QuadAt(0, 1);
        const Quad other = QuadAt(3, 6);
        PutRecord(a, first);
        PutRecord(b, other);
        TestSupport::Pm4Writer dcb = Begin();
        WriteDraw(dcb, Both(a));
        Draw second = Both(a);
        Quad shown = first;
        switch (row.change) {
        case Change::Nothing:
            break;
        case Change::Rewritten: {
            const std::array<float, 16> words = RecordOf(other);
            std::array<uint32_t, 16> dwords;
            std::memcpy(dwords.data(), words.data(), sizeof(words));
            dcb.WriteData(RecordAddress(a), {dwords[0], dwords[1], dwords[2], dwords[3],
                                             dwords[4], dwords[5], dwords[6], dwords[7]});
            shown = other;
            break;
        }
        case Change::RewrittenByCpu:
            StopForTheCpu(dcb);
            shown = other;
            break;
        case Change::NewAddress:
            second = Both(b);
            shown = other;
            break;
        case Change::FewerBytes:
        case Change::StrideOfOne: {
            second.ps_sharp = row.change == Change::FewerBytes
                                  ? RecordSharp(RecordAddress(a), 16)
                                  : RecordSharp(RecordAddress(a), 16, 16);
            const std::array<float, 16> words = RecordOf(first);
            shown.colour = {words[0], words[1], words[2], words[3]};
            break;
        }
        case Change::WrittenByTheGpu:
            dcb.DmaData(2, 1, fill_bits, 0, kRecordBytes);
            dcb.DmaData(1, 0, 0, RecordAddress(a), kRecordBytes);
            // Offset (0.25, 0.25); each channel 0.25 + 0.25.
            shown = Quad{kFill, kFill, {0.5f, 0.5f, 0.5f, 0.5f}};
            break;
        case Change::StagesApart:
            second.ps_sharp = RecordSharp(RecordAddress(b), kRecordBytes);
            shown.colour = other.colour;
            break;
        }
        WriteDraw(dcb, second);
        const uint64_t reuses = rasterizer->GetBufferCache().StreamReuses();
        if (row.change == Change::RewrittenByCpu) {
            RunWritingBetween(dcb, [&] { PutRecord(a, other); });
        } else {
            Run(dcb);
        }
        EXPECT_EQ(Mismatches({first, shown}), 0u);
        if (row.change == Change::Nothing && rasterizer->GetDrawPipe() == nullptr) {
            EXPECT_GE(rasterizer->GetBufferCache().StreamReuses() - reuses, 1u)
                << "the unchanged record was copied again";
        }
    }
}

// Draws of one index range at one address, each with its own record at a new address (as a
// game's frame draws its quads): the range is copied once in a command buffer and bound once,
// however many records come between. Each row then changes one thing about the indices before a
// last draw, which must show it; each fails if the kept copy or binding let the change pass.
class IndexReuseSceneTest : public SharedRecordSceneTest {
protected:
    // Corners of the unit quad, 16-bit: the lower-left half (1, 0, 2) and a degenerate triangle
    // (0, 3, 0); the first 12 bytes read as 32-bit indices are (1, 2, 3), the upper-right half.
    // The last three make the other half when nine are drawn.
    static constexpr std::array<uint16_t, 9> kIndexWords{1, 0, 2, 0, 3, 0, 2, 1, 3};
    // A draw of `count` indices of either width at `address`.
    struct Indices {
        uint64_t address;
        bool wide;
        uint32_t count;
    };
    // Which triangles of the unit quad a draw fills: its quad and corner triples.
    struct Shape {
        Quad quad;
        std::vector<std::array<uint32_t, 3>> triangles;
    };

    static void WriteIndexedDraw(TestSupport::Pm4Writer& dcb, const Draw& draw,
                                 const Indices& indices) {
        std::array<uint32_t, 8> vs_user{};
        const std::array<uint32_t, 4> corners = PositionSharp(kSharedQuadCorners, 4);
        std::copy(corners.begin(), corners.end(), vs_user.begin());
        std::copy(draw.vs_sharp.begin(), draw.vs_sharp.end(), vs_user.begin() + 4);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, vs_user);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, draw.ps_sharp);
        dcb.Packet(Op::IT_INDEX_TYPE, {indices.wide ? 1u : 0u});
        dcb.Packet(Op::IT_INDEX_BASE, {static_cast<uint32_t>(indices.address),
                                       static_cast<uint32_t>(indices.address >> 32)});
        dcb.Packet(Op::IT_INDEX_BUFFER_SIZE, {indices.count});
        AppendBuilt(dcb, 9, [&](uint32_t* cmd, uint32_t words) {
            return Gnm::sceGnmDrawIndexOffset(cmd, words, 0, indices.count, 0);
        });
    }

    enum class Cover { Outside, Edge, Inside };
    // Where the point (px, py) lies against the triangle of corners t of the quad moved by
    // (dx, dy); a degenerate triangle covers nothing.
    static Cover Covers(const std::array<uint32_t, 3>& t, float dx, float dy, double px,
                        double py) {
        std::array<std::array<double, 2>, 3> v;
        for (uint32_t i = 0; i < 3; ++i) {
            v[i] = {kUnitQuad[2 * t[i]] + dx, kUnitQuad[2 * t[i] + 1] + dy};
        }
        const auto cross = [](const std::array<double, 2>& p, const std::array<double, 2>& q,
                              double x, double y) {
            return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0]);
        };
        const double area = cross(v[0], v[1], v[2][0], v[2][1]);
        if (std::abs(area) < 1e-9) {
            return Cover::Outside;
        }
        Cover cover = Cover::Inside;
        for (uint32_t i = 0; i < 3; ++i) {
            const double side = cross(v[i], v[(i + 1) % 3], px, py) * (area > 0 ? 1 : -1);
            if (side < -1e-9) {
                return Cover::Outside;
            }
            if (side <= 1e-9) {
                cover = Cover::Edge;
            }
        }
        return cover;
    }

    // The patterned target with each shape over it, the later over the earlier; pixels whose
    // centre lies on a triangle's edge are not checked.
    size_t ShapeMismatches(const std::vector<Shape>& shapes) {
        const uint32_t w = state.target.width;
        const uint32_t h = state.target.height;
        return CountMismatches(
            ReadTarget(state.target), w,
            [&](uint32_t x, uint32_t y) {
                Pixel pixel = PatternTexel(x, y);
                const double px = (x + 0.5) / w * 2 - 1;
                const double py = (y + 0.5) / h * 2 - 1;
                for (const Shape& shape : shapes) {
                    for (const auto& t : shape.triangles) {
                        switch (Covers(t, shape.quad.dx, shape.quad.dy, px, py)) {
                        case Cover::Outside:
                            break;
                        case Cover::Edge:
                            pixel = kAnyPixel;
                            break;
                        case Cover::Inside:
                            pixel = Unorm(shape.quad.colour);
                            break;
                        }
                    }
                }
                return pixel;
            },
            1);
    }

    static void PutIndexWords(uint64_t address) {
        std::memcpy(Guest(address), kIndexWords.data(), sizeof(kIndexWords));
    }
    // Index bind commands recorded while `run` runs.
    static uint64_t IndexBinds(const std::function<void()>& run) {
        const VulkanTest::CommandCensus census;
        run();
        const VulkanTest::CommandCensus::Counts counts = VulkanTest::CommandCensus::Taken();
        const auto it = counts.find("BindIndexBuffer");
        return it == counts.end() ? 0 : it->second;
    }
};

TEST_F(IndexReuseSceneTest, EachChangeOfTheSharedIndicesReachesTheNextDraw) {
    enum class Change {
        Nothing,          // the same indices again: one copy, one bind
        Rewritten,        // the indices rewritten at the same address by a packet
        RewrittenByCpu,   // ... by the CPU while the command processor waits between the draws
        WrittenByTheGpu,  // a GDS fill copied over the indices by IT_DMA_DATA
        NewAddress,       // the last draw's indices at another address
        Wider,            // the same 12 bytes read as three 32-bit indices
        MoreIndices,      // nine indices of the same address
        NewSubmission,    // the last draw in a command buffer of its own
    };
    struct Row {
        const char* name;
        Change change;
    };
    const Row rows[] = {
        {"nothing changed", Change::Nothing},
        {"the indices rewritten at the same address", Change::Rewritten},
        {"the indices rewritten by the CPU within the submission", Change::RewrittenByCpu},
        {"the indices written by the GPU", Change::WrittenByTheGpu},
        {"indices at a new address", Change::NewAddress},
        {"the same bytes as 32-bit indices", Change::Wider},
        {"more indices of the same address", Change::MoreIndices},
        {"a new submission", Change::NewSubmission},
    };
    // More draws between than the memo of other reads has entries.
    constexpr uint32_t kLeadDraws = 100;
    // 16-bit (2, 1, 3) then a degenerate (0, 0, 0): the upper-right half.
    constexpr uint32_t kOtherHalf[3] = {1u << 16 | 2, 3, 0};
    const std::vector<std::array<uint32_t, 3>> lower{{1, 0, 2}};
    const std::vector<std::array<uint32_t, 3>> upper{{2, 1, 3}};
    // Each row's indices and records on 16 KiB pages of their own: the row that has the GPU
    // write the indices leaves their page to the GPU.
    constexpr uint64_t kRowIndices = kBufferArea + 0x40000;
    constexpr uint32_t kRowPages = 4;
    uint32_t row_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t page = kRowIndices + uint64_t{row_number} * kRowPages * 0x4000;
        const uint64_t indices = page;
        const uint64_t other_indices = page + 0x40;
        const uint32_t first_record =
            static_cast<uint32_t>((page + 0x4000 - kRecordArea) / kRecordBytes);
        ++row_number;
        PutIndexWords(indices);
        std::memcpy(Guest(other_indices), kOtherHalf, sizeof(kOtherHalf));
        const Indices shared{indices, false, 6};
        std::vector<Shape> shapes;
        TestSupport::Pm4Writer dcb = Begin();
        for (uint32_t d = 0; d < kLeadDraws; ++d) {
            const Quad quad = QuadAt(0, d % 8);
            PutRecord(first_record + d, quad);
            WriteIndexedDraw(dcb, Both(first_record + d), shared);
            shapes.push_back({quad, lower});
        }
        const uint32_t last = first_record + kLeadDraws;
        const Quad last_quad = QuadAt(3, 5);
        PutRecord(last, last_quad);
        Indices last_indices = shared;
        Shape last_shape{last_quad, lower};
        switch (row.change) {
        case Change::Nothing:
        case Change::NewSubmission:
            break;
        case Change::Rewritten:
            dcb.WriteData(indices, {kOtherHalf[0], kOtherHalf[1], kOtherHalf[2]});
            last_shape.triangles = upper;
            break;
        case Change::RewrittenByCpu:
            StopForTheCpu(dcb);
            last_shape.triangles = upper;
            break;
        case Change::WrittenByTheGpu:
            // Every 16-bit index 3: degenerate triangles, nothing drawn.
            dcb.DmaData(2, 1, 3u << 16 | 3, 0, 12);
            dcb.DmaData(1, 0, 0, indices, 12);
            last_shape.triangles = {};
            break;
        case Change::NewAddress:
            last_indices.address = other_indices;
            last_shape.triangles = upper;
            break;
        case Change::Wider:
            last_indices = {indices, true, 3};
            last_shape.triangles = {{1, 2, 3}};
            break;
        case Change::MoreIndices:
            last_indices.count = 9;
            last_shape.triangles = {{1, 0, 2}, {2, 1, 3}};
            break;
        }
        shapes.push_back(last_shape);
        if (row.change == Change::NewSubmission) {
            EXPECT_EQ(IndexBinds([&] { Run(dcb); }), 1u) << "the lead draws' binds";
            TestSupport::Pm4Writer next;
            WriteSceneState(next, state);
            SetVsShader(next, VsBlock(vs, 8));
            SetPsShader(next, PsBlock(ps, 4, 1));
            WriteIndexedDraw(next, Both(last), last_indices);
            EXPECT_EQ(IndexBinds([&] { Run(next); }), 1u) << "a new command buffer binds again";
        } else {
            WriteIndexedDraw(dcb, Both(last), last_indices);
            const uint64_t binds = IndexBinds([&] {
                if (row.change == Change::RewrittenByCpu) {
                    RunWritingBetween(dcb, [&] {
                        std::memcpy(Guest(indices), kOtherHalf, sizeof(kOtherHalf));
                    });
                } else {
                    Run(dcb);
                }
            });
            // The lead draws bind once; the last draw binds again where its indices changed.
            EXPECT_EQ(binds, row.change == Change::Nothing ? 1u : 2u);
        }
        EXPECT_EQ(ShapeMismatches(shapes), 0u);
    }
}

// With the draw pipe off the command processor records the draws itself: each draw reads its
// record (twice, once per stage), the quad's corners and its indices, all under one hold of the
// guest-memory lock.
class DirectSharedRecordSceneTest : public SharedRecordSceneTest {
protected:
    void SetUpOnLavapipe() override {
        ScopedEnv direct("DUSKREND_DRAW_PIPE", "0");
        SharedRecordSceneTest::SetUpOnLavapipe();
    }
};

TEST_F(DirectSharedRecordSceneTest, ADrawTakesAtMostOneGuestMemoryLock) {
    ASSERT_EQ(rasterizer->GetDrawPipe(), nullptr);
    const auto frame = [&](uint32_t draws, std::vector<Quad> &quads) {
        TestSupport::Pm4Writer dcb = Begin();
        for (uint32_t d = 0; d < draws; ++d) {
            quads.push_back(QuadAt(d % 4, d));
            PutRecord(d, quads.back());
            WriteDraw(dcb, Both(d));
        }
        return RunCountingLocks(dcb);
    };
    // The first run makes the pipeline, the target and the memos.
    std::vector<Quad> warm;
    frame(1, warm);
    std::vector<Quad> one;
    const uint64_t with_one = frame(1, one);
    std::vector<Quad> nine;
    const uint64_t with_nine = frame(9, nine);
    EXPECT_EQ(Mismatches(nine), 0u);
    ASSERT_GE(with_nine, with_one);
    EXPECT_LE(with_nine - with_one, 8u) << "locks of eight more draws";
}

// The scene over guest pages the page manager protects for real: the test thread's plain
// stores between submissions take the access faults a game's stores take.
class ProtectedPageRecordSceneTest : public SharedRecordSceneTest {
protected:
    void AddRasterizerHooks(Vulkan::Rasterizer::Options& options) override {
        options.page_impl = [] {
            return std::make_unique<VideoCore::SignalImpl>(
                VideoCore::TrackedRange{kRangeBase, kRangeSize});
        };
    }
    void SetUpOnLavapipe() override {
        SharedRecordSceneTest::SetUpOnLavapipe();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(pages, nullptr);
        ASSERT_TRUE(rasterizer->GetPageManager().ReceiveProcessFaults());
        Core::ConnectGpuPageProtection();
        duskrend_gpu_clear_fault_handlers_for_test();
        duskrend_gpu_register_page_fault_handler();
    }
    void TearDownOnLavapipe() override {
        duskrend_gpu_clear_fault_handlers_for_test();
        SharedRecordSceneTest::TearDownOnLavapipe();
    }
    void SetUpScene() override {
        SharedRecordSceneTest::SetUpScene();
        ps_store = PlaceProgram(2, ProgramWords("ps_store_record"), 0x5EED0123);
    }
    static uint64_t ProtectionFaults() {
        return VideoCore::PageManager::ReadFaultStatistics().protection_faults;
    }

    uint64_t ps_store = 0;
};

// Across submissions, as a game does it: the GPU writes one record of a page (a GDS fill copied
// over it by IT_DMA_DATA, a pixel shader's store over its colour, or an IT_WRITE_DATA packet),
// and the CPU writes another record of the page, or the same one, before or after; the next
// submission draws both records and must show the newest bytes of each: the CPU's store, the
// GPU's write.
TEST_F(ProtectedPageRecordSceneTest, CpuAndGpuWritesToOnePageAcrossSubmissions) {
    enum class Gpu { DmaFill, ShaderStore, WriteData };
    enum class Order {
        GpuThenCpuBeside,  // the CPU writes the other record after the GPU's write
        GpuThenCpuOver,    // ... the record the GPU wrote
        CpuThenGpuBeside,  // the CPU writes the other record, then the GPU writes its own
        CpuThenGpuOver,    // ... the record the GPU then writes
    };
    struct Row {
        const char* name;
        Gpu gpu;
        Order order;
        uint32_t other_slot; // the CPU's record, in records after the GPU's
        bool store_faults;   // the store lands on a 4 KiB page holding the GPU's bytes
    };
    constexpr uint32_t kNext4K = 4096 / kRecordBytes + 1;
    const Row rows[] = {
        {"DMA, then the CPU beside", Gpu::DmaFill, Order::GpuThenCpuBeside, 1, true},
        {"DMA, then the CPU beside in the next 4 KiB", Gpu::DmaFill, Order::GpuThenCpuBeside,
         kNext4K, false},
        {"DMA, then the CPU over the GPU's bytes", Gpu::DmaFill, Order::GpuThenCpuOver, 0, true},
        {"the CPU, then DMA beside", Gpu::DmaFill, Order::CpuThenGpuBeside, 1, false},
        {"the CPU, then DMA over the CPU's bytes", Gpu::DmaFill, Order::CpuThenGpuOver, 0,
         false},
        {"a shader, then the CPU beside", Gpu::ShaderStore, Order::GpuThenCpuBeside, 1, true},
        {"a shader, then the CPU over its bytes", Gpu::ShaderStore, Order::GpuThenCpuOver, 0,
         true},
        {"the CPU, then a shader beside", Gpu::ShaderStore, Order::CpuThenGpuBeside, 1, false},
        // The command processor stores a packet's words itself: the page stays the CPU's.
        {"a packet write, then the CPU beside", Gpu::WriteData, Order::GpuThenCpuBeside, 1,
         false},
        {"a packet write, then the CPU over it", Gpu::WriteData, Order::GpuThenCpuOver, 0,
         false},
    };
    constexpr float kFill = 0.25f;
    // Offset (0.25, 0.25); each channel 0.25 + 0.25.
    const Quad filled{kFill, kFill, {0.5f, 0.5f, 0.5f, 0.5f}};
    const Quad packet_quad = QuadAt(1, 4);
    const Quad old_gpu = QuadAt(0, 1);
    // The shader stores the colour words of this record over those of old_gpu: the offset
    // words stay.
    const Quad shader_quad{old_gpu.dx, old_gpu.dy, {0.875f, 0.25f, 0.625f, 1.0f}};
    const std::array<float, 16> shader_words = RecordOf(shader_quad);
    uint32_t row_index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row on a 16 KiB page of its own, so that it starts with a page nobody wrote.
        const uint32_t gpu_slot = ++row_index * (16384 / kRecordBytes);
        const uint32_t cpu_slot = gpu_slot + row.other_slot;
        // The shader's draw takes its place from a record of its own on the page.
        const uint32_t mover_slot = gpu_slot + 2;
        const bool over = row.other_slot == 0;
        const Quad old_cpu = QuadAt(2, 2);
        const Quad stored = QuadAt(3, 6);
        const Quad mover = QuadAt(1, 0);
        const Quad gpu_quad = row.gpu == Gpu::DmaFill       ? filled
                              : row.gpu == Gpu::ShaderStore ? shader_quad
                                                            : packet_quad;
        PutRecord(gpu_slot, old_gpu);
        if (!over) {
            PutRecord(cpu_slot, old_cpu);
        }
        PutRecord(mover_slot, mover);
        // Adds the GPU's write to the DCB, and any quad it draws to `quads`.
        const auto gpu_write = [&](TestSupport::Pm4Writer& dcb, std::vector<Quad>& quads) {
            if (row.gpu == Gpu::DmaFill) {
                uint32_t fill_bits = 0;
                std::memcpy(&fill_bits, &kFill, 4);
                dcb.DmaData(2, 1, fill_bits, 0, kRecordBytes);
                dcb.DmaData(1, 0, 0, RecordAddress(gpu_slot), kRecordBytes);
                return;
            }
            if (row.gpu == Gpu::ShaderStore) {
                SetPsShader(dcb, PsBlock(ps_store, 8, 1));
                std::array<uint32_t, 8> ps_user{};
                const std::array<uint32_t, 4> target = RecordSharp(RecordAddress(gpu_slot), 16);
                std::copy(target.begin(), target.end(), ps_user.begin());
                std::memcpy(&ps_user[4], shader_words.data(), 16);
                WriteDraw(dcb, Both(mover_slot).vs_sharp, ps_user);
                SetPsShader(dcb, PsBlock(ps, 4, 1));
                quads.push_back({mover.dx, mover.dy,
                                 {shader_words[0], shader_words[1], shader_words[2],
                                  shader_words[3]}});
                return;
            }
            const std::array<float, 16> words = RecordOf(packet_quad);
            std::array<uint32_t, 16> dwords;
            std::memcpy(dwords.data(), words.data(), sizeof(words));
            dcb.WriteData(RecordAddress(gpu_slot), {dwords[0], dwords[1], dwords[2], dwords[3],
                                                    dwords[4], dwords[5], dwords[6],
                                                    dwords[7]});
        };
        const bool gpu_first =
            row.order == Order::GpuThenCpuBeside || row.order == Order::GpuThenCpuOver;
        // The first submission: the page read by a draw, and the GPU's write when it comes
        // first, read by a draw after it.
        TestSupport::Pm4Writer first = Begin();
        WriteDraw(first, Both(cpu_slot));
        std::vector<Quad> first_quads{over ? old_gpu : old_cpu};
        if (gpu_first) {
            gpu_write(first, first_quads);
            WriteDraw(first, Both(gpu_slot));
            first_quads.push_back(gpu_quad);
        }
        Run(first);
        EXPECT_EQ(Mismatches(first_quads), 0u) << "the first submission";
        // The CPU's store, between the submissions.
        const uint64_t faults = ProtectionFaults();
        PutRecord(cpu_slot, stored);
        if (row.store_faults) {
            EXPECT_GE(ProtectionFaults() - faults, 1u) << "the store into the GPU's page did not "
                                                          "fault";
        }
        // The second submission: the GPU's write when it comes second, then both records.
        TestSupport::Pm4Writer second = Begin();
        std::vector<Quad> second_quads;
        if (!gpu_first) {
            gpu_write(second, second_quads);
        }
        WriteDraw(second, Both(gpu_slot));
        WriteDraw(second, Both(cpu_slot));
        Run(second);
        // The record the GPU wrote shows the GPU's bytes unless the CPU stored over them later.
        const Quad newest_gpu = over && gpu_first ? stored : gpu_quad;
        const Quad newest_cpu = over && !gpu_first ? gpu_quad : stored;
        second_quads.push_back(newest_gpu);
        second_quads.push_back(newest_cpu);
        EXPECT_EQ(Mismatches(second_quads), 0u) << "the second submission";
    }
}

} // namespace
} // namespace SharedRecordScenes
} // namespace DrawScenes
