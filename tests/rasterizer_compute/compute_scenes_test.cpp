// Indirect draws and dispatches end to end on lavapipe with the validation layer: DCBs built
// with the GnmDriver packet builders run on the command-processor thread into the rasterizer,
// llvm-mc-14 programs, pictures and buffers read back and compared with CPU references.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/gpu_memory_notices.h"
#include "tests/rasterizer_compute/compute_scene_programs.h"
#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/device/vk_device_fault.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dispatch.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace DrawScenes {
namespace {

namespace ComputeRegs {
inline constexpr uint32_t COMPUTE_DISPATCH_INITIATOR = 0x2E00;
inline constexpr uint32_t COMPUTE_USER_DATA_0 = 0x2E40;
} // namespace ComputeRegs

constexpr uint64_t kOutput = kBufferArea + 0x10000;
constexpr uint64_t kArguments = kBufferArea + 0x4000;
constexpr uint64_t kCount = kBufferArea + 0x4800;
constexpr uint32_t kUntouched = 0xDEADBEEF;

class ComputeSceneTest : public DrawSceneTest {
protected:
    // The compute program, its 64 threads per group and its user data, through the CS builder
    // and a user-data packet.
    static void SetCompute(TestSupport::Pm4Writer& dcb, uint64_t program, uint32_t rsrc2,
                           std::span<const uint32_t> user_data) {
        const Gnm::CsRegisterBlock block{static_cast<uint32_t>(program >> 8), 0, kComputeRsrc1,
                                         rsrc2, 64, 1, 1};
        AppendBuilt(dcb, Gnm::kCsShaderRun, [&](uint32_t* cmd, uint32_t size) {
            return Gnm::sceGnmSetCsShader(cmd, size, &block);
        });
        SetUserData(dcb, ComputeRegs::COMPUTE_USER_DATA_0, user_data);
    }
    static void DispatchDirect(TestSupport::Pm4Writer& dcb, uint32_t x, uint32_t y, uint32_t z) {
        AppendBuilt(dcb, 9, [&](uint32_t* cmd, uint32_t size) {
            return Gnm::sceGnmDispatchDirect(cmd, size, x, y, z, 0);
        });
    }
    static void SetIndirectBase(TestSupport::Pm4Writer& dcb, uint64_t base) {
        dcb.Packet(Op::IT_SET_BASE,
                   {1, static_cast<uint32_t>(base), static_cast<uint32_t>(base >> 32)});
    }
    // The store-index program writing into `records` words at kOutput, plus `added`.
    void SetStoreIndex(TestSupport::Pm4Writer& dcb, uint32_t records, uint32_t added) {
        const auto sharp = WordSharp(kOutput, records);
        const std::array<uint32_t, 5> user{sharp[0], sharp[1], sharp[2], sharp[3], added};
        // 5 user SGPRs, the group id in x after them.
        SetCompute(dcb, store_index, 5u << 1 | 1u << 7, user);
    }
    static void FillOutput(uint32_t words) {
        std::fill_n(Guest<uint32_t>(kOutput), words, kUntouched);
    }
    // The words at the address as guest memory holds them once the GPU's writes came back.
    std::vector<uint32_t> GuestWords(uint64_t address, uint32_t count) {
        EXPECT_TRUE(rasterizer->ReadMemory(address, uint64_t{count} * 4, false));
        return {Guest<uint32_t>(address), Guest<uint32_t>(address) + count};
    }
    // Element i holds i * 3 + added below `written`, and the untouched word from there on.
    static std::vector<uint32_t> StoreIndexReference(uint32_t count, uint32_t written,
                                                     uint32_t added) {
        std::vector<uint32_t> words(count, kUntouched);
        for (uint32_t i = 0; i < written; ++i) {
            words[i] = i * 3 + added;
        }
        return words;
    }

    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        store_index = PlaceProgram(2, ComputeProgramWords("cs_store_index"), 0xC0DE0001);
    }

    uint64_t store_index = 0;
};

TEST_F(ComputeSceneTest, DispatchWritesABufferThatGuestMemoryReadsBack) {
    FillOutput(256);
    TestSupport::Pm4Writer dcb;
    SetStoreIndex(dcb, 256, 7);
    DispatchDirect(dcb, 3, 1, 1);
    Run(dcb);
    EXPECT_EQ(GuestWords(kOutput, 256), StoreIndexReference(256, 192, 7));
}

TEST_F(ComputeSceneTest, IndirectDispatchTakesItsGroupsFromGuestMemory) {
    FillOutput(256);
    // What lies there before the packet writes the arguments: one group.
    std::memcpy(Guest(kArguments), std::array<uint32_t, 3>{1, 1, 1}.data(), 12);
    TestSupport::Pm4Writer dcb;
    SetStoreIndex(dcb, 256, 11);
    dcb.WriteData(kArguments + 16, {2, 1, 1});
    SetIndirectBase(dcb, kArguments);
    dcb.Set(Op::IT_SET_SH_REG, ComputeRegs::COMPUTE_DISPATCH_INITIATOR, {1});
    AppendBuilt(dcb, 7, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDispatchIndirect(cmd, size, 16, 0);
    });
    Run(dcb);
    EXPECT_EQ(GuestWords(kOutput, 256), StoreIndexReference(256, 128, 11));
}

// Dispatches the device cannot run as given are dropped with one error line and write nothing:
// more groups than its limit, arguments that are not dword-aligned.
TEST_F(ComputeSceneTest, DispatchesTheDeviceCannotRunAreDropped) {
    struct Row {
        const char* name;
        std::function<void(TestSupport::Pm4Writer&)> dispatch;
    };
    const std::vector<Row> rows{
        {"70000 groups in x",
         [](TestSupport::Pm4Writer& dcb) { DispatchDirect(dcb, 70000, 1, 1); }},
        {"arguments at an odd offset",
         [](TestSupport::Pm4Writer& dcb) {
             SetIndirectBase(dcb, kArguments);
             dcb.Set(Op::IT_SET_SH_REG, ComputeRegs::COMPUTE_DISPATCH_INITIATOR, {1});
             AppendBuilt(dcb, 7, [&](uint32_t* cmd, uint32_t size) {
                 return Gnm::sceGnmDispatchIndirect(cmd, size, 2, 0);
             });
         }},
    };
    for (const Row& row : rows) {
        FillOutput(64);
        std::memcpy(Guest(kArguments), std::array<uint32_t, 4>{1, 1, 1, 1}.data(), 16);
        TestSupport::Pm4Writer dcb;
        SetStoreIndex(dcb, 64, 0);
        row.dispatch(dcb);
        TestSupport::GpuLogCapture log{"error"};
        Run(dcb);
        EXPECT_EQ(log.Take().size(), 1u) << row.name;
        EXPECT_EQ(GuestWords(kOutput, 64), StoreIndexReference(64, 0, 0)) << row.name;
    }
}

// A dispatch that overwrites the arguments an indirect dispatch just read waits for that read:
// the arguments lie in the program's own output, at element 256.
TEST_F(ComputeSceneTest, ArgumentsOverwrittenAfterTheIndirectDispatchReadThem) {
    FillOutput(512);
    std::memcpy(Guest(kOutput + 1024), std::array<uint32_t, 3>{1, 1, 1}.data(), 12);
    TestSupport::Pm4Writer dcb;
    SetStoreIndex(dcb, 512, 11);
    SetIndirectBase(dcb, kOutput);
    dcb.Set(Op::IT_SET_SH_REG, ComputeRegs::COMPUTE_DISPATCH_INITIATOR, {1});
    AppendBuilt(dcb, 7, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDispatchIndirect(cmd, size, 1024, 0);
    });
    DispatchDirect(dcb, 5, 1, 1);
    Run(dcb);
    EXPECT_EQ(GuestWords(kOutput, 512), StoreIndexReference(512, 320, 11));
}

constexpr uint32_t kColourUser[4] = {0x3E800000, 0x3F000000, 0x3F400000, 0x3F800000};
constexpr Pixel kColour{64, 128, 191, 255}; // (0.25, 0.5, 0.75, 1) as unorm bytes
constexpr uint64_t kVertices = kBufferArea;
constexpr uint64_t kIndices = kBufferArea + 0x1000;

// Triangles drawn by indirect draws over a patterned target: positions through a V# in the
// vertex shader's user data, one colour from the pixel shader's.
class IndirectDrawSceneTest : public ComputeSceneTest {
protected:
    void SetUpScene() override {
        ComputeSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0001);
        ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0002);
        PatternTarget(state.target);
    }
    TestSupport::Pm4Writer Begin(uint32_t records) {
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kVertices, records));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kColourUser);
        return dcb;
    }
    // The triangles coloured over the patterned target; pixels on an edge are not checked.
    std::function<Pixel(uint32_t, uint32_t)> Expected(
        std::vector<std::array<float, 6>> triangles) {
        return [this, triangles](uint32_t x, uint32_t y) {
            Pixel pixel = PatternTexel(x, y);
            for (const auto& triangle : triangles) {
                switch (InsideTriangle(triangle, x, y, state.target.width, state.target.height)) {
                case 1:
                    pixel = kColour;
                    break;
                case -1:
                    return kAnyPixel;
                default:
                    break;
                }
            }
            return pixel;
        };
    }
    static void PutTriangles(uint64_t address, const std::vector<std::array<float, 6>>& list) {
        std::vector<float> xy;
        for (const auto& triangle : list) {
            xy.insert(xy.end(), triangle.begin(), triangle.end());
        }
        std::memcpy(Guest(address), xy.data(), xy.size() * sizeof(float));
    }

    uint64_t NextFastClearTarget(uint64_t& row_offset);

    SceneState state;
    uint64_t vs = 0;
    uint64_t ps = 0;
};

constexpr std::array<float, 6> kOffscreen{4, 4, 5, 4, 4, 5};
constexpr std::array<float, 6> kLeft{-0.9f, -0.8f, -0.1f, -0.6f, -0.7f, 0.7f};
constexpr std::array<float, 6> kRight{0.2f, -0.7f, 0.9f, -0.9f, 0.6f, 0.3f};
constexpr std::array<float, 6> kBottom{-0.5f, 0.5f, 0.8f, 0.6f, 0.1f, 0.95f};

// The arguments an IT_WRITE_DATA put in guest memory just before the draw start at vertex 3;
// what lay there before would draw the offscreen triangle.
TEST_F(IndirectDrawSceneTest, DrawArgumentsWrittenByThePacketBeforeIt) {
    PutTriangles(kVertices, {kOffscreen, kLeft});
    std::memcpy(Guest(kArguments), std::array<uint32_t, 4>{3, 1, 0, 0}.data(), 16);
    TestSupport::Pm4Writer dcb = Begin(6);
    dcb.WriteData(kArguments, {3, 1, 3, 0});
    SetIndirectBase(dcb, kArguments - 0x40);
    AppendBuilt(dcb, 9, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDrawIndirect(cmd, size, 0x40, 2, 0, 0, 0);
    });
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 1u);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected({kLeft})),
              0u);
}

// A dispatch that overwrites the arguments an indirect draw just read waits for that read.
TEST_F(IndirectDrawSceneTest, DrawArgumentsOverwrittenByALaterDispatch) {
    PutTriangles(kVertices, {kOffscreen, kLeft});
    std::memcpy(Guest(kArguments), std::array<uint32_t, 4>{3, 1, 3, 0}.data(), 16);
    TestSupport::Pm4Writer dcb = Begin(6);
    SetIndirectBase(dcb, kArguments);
    AppendBuilt(dcb, 9, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDrawIndirect(cmd, size, 0, 2, 0, 0, 0);
    });
    const auto sharp = WordSharp(kArguments, 4);
    const std::array<uint32_t, 5> user{sharp[0], sharp[1], sharp[2], sharp[3], 100};
    SetCompute(dcb, store_index, 5u << 1 | 1u << 7, user);
    DispatchDirect(dcb, 1, 1, 1);
    Run(dcb);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected({kLeft})),
              0u);
    EXPECT_EQ(GuestWords(kArguments, 4), (std::vector<uint32_t>{100, 103, 106, 109}));
}

// A compute shader that fills a colour target's bytes with a 16-byte value (one unformatted
// buffer read, the target's range written as 8_8_8_8 by 8 groups of 64 threads) is carried out
// as an image clear with the value read from guest memory.
TEST_F(IndirectDrawSceneTest, ComputeFillOfATargetBecomesAnImageClear) {
    PutTriangles(kVertices, {kLeft});
    TestSupport::Pm4Writer draw = Begin(3);
    DrawAuto(draw, 3);
    Run(draw);

    const std::array<float, 4> value{1.0f, 0.5f, 0.25f, 1.0f};
    std::memcpy(Guest(kArguments), value.data(), sizeof(value));
    const uint64_t fill = PlaceProgram(3, ComputeProgramWords("cs_clear_fill"), 0xF111);
    // The value: one 16-byte record.
    const std::array<uint32_t, 8> user{
        static_cast<uint32_t>(kArguments), static_cast<uint32_t>(kArguments >> 32) | 16u << 16,
        1, 4 | 5u << 3 | 6u << 6 | 7u << 9 | 4u << 12 | 4u << 15,
        static_cast<uint32_t>(state.target.address),
        static_cast<uint32_t>(state.target.address >> 32) | 4u << 16,
        static_cast<uint32_t>(state.target.Bytes() / 4),
        4 | 5u << 3 | 6u << 6 | 7u << 9 | 10u << 15};
    TestSupport::Pm4Writer dcb;
    // 8 user SGPRs, the group id in x after them.
    SetCompute(dcb, fill, 8u << 1 | 1u << 7, user);
    DispatchDirect(dcb, static_cast<uint32_t>(state.target.Bytes() / (4 * 128)), 1, 1);
    Run(dcb);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                              [](uint32_t, uint32_t) { return Pixel{255, 128, 64, 255}; }, 1),
              0u);
}

// Three indexed commands of 20 bytes, of which the count buffer (written by a packet) lets two
// run: the left and the right triangle, not the bottom one.
TEST_F(IndirectDrawSceneTest, IndexedDrawsWithACountBuffer) {
    PutTriangles(kVertices, {kOffscreen, kLeft, kRight, kBottom});
    PutIndices(kIndices, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    const std::array<uint32_t, 15> commands{3, 1, 3, 0, 0, 3, 1, 6, 0, 0, 3, 1, 9, 0, 0};
    std::memcpy(Guest(kArguments), commands.data(), sizeof(commands));
    *Guest<uint32_t>(kCount) = 3;
    TestSupport::Pm4Writer dcb = Begin(12);
    dcb.WriteData(kCount, {2});
    dcb.Packet(Op::IT_INDEX_TYPE, {0});
    dcb.Packet(Op::IT_INDEX_BASE,
               {static_cast<uint32_t>(kIndices), static_cast<uint32_t>(kIndices >> 32)});
    dcb.Packet(Op::IT_INDEX_BUFFER_SIZE, {12});
    SetIndirectBase(dcb, kArguments);
    AppendBuilt(dcb, 16, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDrawIndexIndirectCountMulti(cmd, size, 0, 3, kCount, 2, 0, 0, 0);
    });
    Run(dcb);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                              Expected({kLeft, kRight})),
              0u);
}

// Multi-draws of two commands by stride: one command with a stride Vulkan takes, single draws
// for a smaller dword-aligned stride, nothing (one error line) for an unaligned one or a count
// buffer with a stride Vulkan refuses.
TEST_F(IndirectDrawSceneTest, MultiDrawStrides) {
    struct Row {
        const char* name;
        bool indexed;
        uint32_t stride;
        std::vector<uint32_t> commands;
        bool drawn;
    };
    const std::vector<Row> rows{
        {"stride 24: one command", false, 24, {3, 1, 3, 0, 0xAA, 0xBB, 3, 1, 6, 0}, true},
        // The second command starts inside the first: its count is the first's base instance.
        {"stride 12: single draws", false, 12, {3, 1, 3, 3, 1, 6, 0}, true},
        {"stride 18: not dword-aligned", false, 18, {3, 1, 3, 0, 0, 0, 0, 0, 0, 0}, false},
        {"count buffer with stride 16 for 20-byte commands", true, 16,
         {3, 1, 3, 0, 3, 1, 6, 0, 0}, false},
    };
    uint64_t row_offset = 0;
    for (const Row& row : rows) {
        state.target.address = kTargetArea + row_offset;
        row_offset += 256 * 1024;
        PatternTarget(state.target);
        PutTriangles(kVertices, {kOffscreen, kLeft, kRight});
        PutIndices(kIndices, {0, 1, 2, 3, 4, 5, 6, 7, 8});
        std::memcpy(Guest(kArguments), row.commands.data(), row.commands.size() * 4);
        *Guest<uint32_t>(kCount) = 2;
        TestSupport::Pm4Writer dcb = Begin(9);
        SetIndirectBase(dcb, kArguments);
        if (row.indexed) {
            dcb.Packet(Op::IT_INDEX_TYPE, {0});
            dcb.Packet(Op::IT_INDEX_BASE,
                       {static_cast<uint32_t>(kIndices), static_cast<uint32_t>(kIndices >> 32)});
            dcb.Packet(Op::IT_INDEX_BUFFER_SIZE, {9});
            const size_t at = dcb.words.size();
            AppendBuilt(dcb, 16, [&](uint32_t* cmd, uint32_t size) {
                return Gnm::sceGnmDrawIndexIndirectCountMulti(cmd, size, 0, 2, kCount, 2, 0, 0, 0);
            });
            dcb.words[at + 11] = row.stride;
        } else {
            const size_t at = dcb.words.size();
            AppendBuilt(dcb, 11, [&](uint32_t* cmd, uint32_t size) {
                return Gnm::sceGnmDrawIndirectMulti(cmd, size, 0, 2, 2, 0, 0, 0);
            });
            dcb.words[at + 5] = row.stride;
        }
        TestSupport::GpuLogCapture log{"error"};
        const uint64_t dropped = rasterizer->GetDrawEntryState().dropped;
        Run(dcb);
        EXPECT_EQ(log.Take().size(), row.drawn ? 0u : 1u) << row.name;
        EXPECT_EQ(rasterizer->GetDrawEntryState().dropped - dropped, row.drawn ? 0u : 1u)
            << row.name;
        if (row.drawn) {
            EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                      Expected({kLeft, kRight})),
                      0u)
                << row.name;
        }
    }
}

// With DUSKREND_SYNC_DISPATCH=1 each dispatch is submitted and waited for before the next packet:
// three dispatches add three submissions to the one that ends the run. The variable is read once
// per process: the test runs in a fresh one.
TEST_F(ComputeSceneTest, SyncDispatchSubmitsAndWaitsForEachDispatch) {
    RunInFreshProcess([&] {
        setenv("DUSKREND_SYNC_DISPATCH", "1", 1);
        ASSERT_TRUE(Vulkan::SyncDispatchEnabled());
        FillOutput(256);
        TestSupport::Pm4Writer dcb;
        SetStoreIndex(dcb, 256, 5);
        DispatchDirect(dcb, 1, 1, 1);
        DispatchDirect(dcb, 2, 1, 1);
        DispatchDirect(dcb, 4, 1, 1);
        uint64_t before = 0, after = 0;
        liverpool->SendCommand([&] { before = scheduler->CurrentTick(); }, true);
        Run(dcb);
        liverpool->SendCommand([&] { after = scheduler->CurrentTick(); }, true);
        unsetenv("DUSKREND_SYNC_DISPATCH");
        EXPECT_GE(after - before, 4u);
        EXPECT_EQ(Vulkan::SyncDispatchAddress(), 0u) << "no dispatch is waited for any more";
        EXPECT_EQ(GuestWords(kOutput, 256), StoreIndexReference(256, 256, 5));
    });
}

// Blocks mapped beside the scene with the game's protection bits, 64 KiB each.
constexpr uint64_t kBlockArea = kSceneBase + kSceneSize;
constexpr uint64_t kBlockSize = 0x10000;
constexpr uint64_t kZeroWords = kBufferArea + 0xC000;
constexpr uint32_t kSlotWords = 16;

// GPU writes into guest memory that a dispatch has already read, then a dispatch that reads it
// again: the second sees exactly what guest memory holds, whatever the game's protection of the
// block routes the write through (stored in place, through the host view, or refused).
class GpuWriteSceneTest : public ComputeSceneTest {
protected:
    void SetUpScene() override {
        ComputeSceneTest::SetUpScene();
        copy_program = PlaceProgram(3, ComputeProgramWords("cs_copy_three"), 0xC0DE0031);
    }
    // Maps block `index` with the protection; the CPU may not write it, so it is filled through
    // the host view.
    uint64_t MapBlock(uint32_t index, uint32_t protection) {
        uint64_t placed = kBlockArea + index * kBlockSize;
        {
            GuestMemoryExclusive lock;
            EXPECT_EQ(map_guest_range(&placed, kBlockSize, protection, kMapFixed, 0,
                                      RegionKind::Direct, 0,
                                      kSceneDirectOffset + kSceneSize + index * kBlockSize),
                      0u);
        }
        deliver_gpu_memory_notifications();
        return placed;
    }
    // One group of the copy program: word i of `source` (plus zero) to word i of `target`. The
    // source is bound with 8192 words, past what the draw side copies into its constant ring,
    // so the dispatch reads it from the buffer cache.
    void CopyWords(uint64_t source, uint64_t target) {
        std::array<uint32_t, 12> user{};
        const auto a = WordSharp(source, 8192);
        const auto b = WordSharp(kZeroWords, kSlotWords);
        const auto c = WordSharp(target, kSlotWords);
        std::copy_n(a.begin(), 4, user.begin());
        std::copy_n(b.begin(), 4, user.begin() + 4);
        std::copy_n(c.begin(), 4, user.begin() + 8);
        TestSupport::Pm4Writer dcb;
        SetCompute(dcb, copy_program, 12u << 1, user);
        DispatchDirect(dcb, 1, 1, 1);
        Run(dcb);
    }
    static std::vector<uint32_t> SlotWords(uint64_t address) {
        std::vector<uint32_t> words(kSlotWords);
        read_guest_memory_sparse(address, words.data(), kSlotWords * 4);
        return words;
    }

    uint64_t copy_program = 0;
};

TEST_F(GpuWriteSceneTest, ADispatchReadsWhatGpuWritesLeftInGuestMemory) {
    enum class Writer { WriteData, EndOfPipe, Dma, Semaphore };
    struct Row {
        uint32_t protection;
        Writer writer;
        bool lands; // only where the game let the GPU write
    };
    constexpr uint32_t kWriters = 4;
    std::vector<Row> rows;
    for (const uint32_t protection : {0x11u, 0x31u, 0x13u, 0x33u}) {
        for (const Writer writer :
             {Writer::WriteData, Writer::EndOfPipe, Writer::Dma, Writer::Semaphore}) {
            rows.push_back({protection, writer, (protection & 0x20) != 0});
        }
    }
    constexpr const char* kWriterNames[] = {"IT_WRITE_DATA", "end-of-pipe label", "IT_DMA_DATA",
                                            "IT_MEM_SEMAPHORE signal"};
    std::vector<uint32_t> old_words(kSlotWords);
    for (uint32_t i = 0; i < kSlotWords; ++i) {
        old_words[i] = 0x0BAD0000 + i;
    }
    std::vector<uint64_t> blocks;
    for (const uint32_t protection : {0x11u, 0x31u, 0x13u, 0x33u}) {
        blocks.push_back(MapBlock(static_cast<uint32_t>(blocks.size()), protection));
    }
    // Every slot before the first dispatch: a dispatch binds more than its own slot.
    for (size_t r = 0; r < rows.size(); ++r) {
        ASSERT_TRUE(write_guest_memory(blocks[r / kWriters] + (r % kWriters) * 0x1000, old_words.data(),
                                       kSlotWords * 4));
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const char* writer_name = kWriterNames[static_cast<int>(row.writer)];
        SCOPED_TRACE(fmt::format("protection {:#x}, {}", row.protection, writer_name));
        // Each writer has a page of its own in its protection's block.
        const uint64_t slot = blocks[r / kWriters] + (r % kWriters) * 0x1000;
        const uint64_t first_out = kOutput + r * 0x200;
        CopyWords(slot, first_out); // the buffer cache now holds the slot's bytes
        ASSERT_EQ(GuestWords(first_out, kSlotWords), old_words);

        std::vector<uint32_t> written = old_words;
        TestSupport::Pm4Writer dcb;
        switch (row.writer) {
        case Writer::WriteData:
            dcb.WriteData(slot, {0xA1, 0xA2, 0xA3, 0xA4});
            std::copy_n(std::array<uint32_t, 4>{0xA1, 0xA2, 0xA3, 0xA4}.begin(), 4,
                        written.begin());
            break;
        case Writer::EndOfPipe:
            dcb.EventWriteEop(slot, 2, 0, 0xE0E0E002E0E0E001ull);
            written[0] = 0xE0E0E001;
            written[1] = 0xE0E0E002;
            break;
        case Writer::Dma:
            dcb.DmaData(2, 0, 0xD3D3D3D3, slot, 16);
            std::fill_n(written.begin(), 4, 0xD3D3D3D3u);
            break;
        case Writer::Semaphore:
            dcb.SemaphoreSignal(slot); // adds one to the 64-bit word in place
            written[0] += 1;
            break;
        }
        Run(dcb);
        const std::vector<uint32_t>& expected = row.lands ? written : old_words;
        if (row.lands) {
            // A label may land after the run's own closing label, from the recorder thread.
            const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
            while (SlotWords(slot) != expected && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
        EXPECT_EQ(SlotWords(slot), expected) << "guest memory after the write";
        const uint64_t second_out = first_out + 0x100;
        CopyWords(slot, second_out);
        EXPECT_EQ(GuestWords(second_out, kSlotWords), SlotWords(slot))
            << "the dispatch read other bytes than guest memory holds";
    }
}

// A packet's store over bytes a dispatch wrote (held by the buffer cache, not yet in guest
// memory): the next dispatch reads the store's words and the first dispatch's words around them,
// and so does guest memory once the GPU's bytes come back.
TEST_F(GpuWriteSceneTest, AStoreOverBytesADispatchWroteKeepsBoth) {
    constexpr uint64_t kSource = kBufferArea + 0xD000;
    std::vector<uint32_t> dispatched(kSlotWords);
    for (uint32_t i = 0; i < kSlotWords; ++i) {
        dispatched[i] = 0x5A000000 + i;
    }
    std::memcpy(Guest(kSource), dispatched.data(), kSlotWords * 4);
    const uint64_t block = MapBlock(0, 0x31);
    struct Row {
        const char* name;
        std::function<void(TestSupport::Pm4Writer&, uint64_t)> write;
        std::vector<uint32_t> words;
    };
    const std::vector<Row> rows{
        {"IT_WRITE_DATA",
         [](TestSupport::Pm4Writer& dcb, uint64_t slot) { dcb.WriteData(slot, {0xA1, 0xA2}); },
         {0xA1, 0xA2}},
        {"end-of-pipe label",
         [](TestSupport::Pm4Writer& dcb, uint64_t slot) {
             dcb.EventWriteEop(slot, 2, 0, 0xE0E0E002E0E0E001ull);
         },
         {0xE0E0E001, 0xE0E0E002}},
    };
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].name);
        const uint64_t slot = block + r * 0x1000;
        CopyWords(kSource, slot); // the cache holds these words; guest memory does not yet
        TestSupport::Pm4Writer dcb;
        rows[r].write(dcb, slot);
        Run(dcb);
        // A label may land after the run's own closing label, from the recorder thread.
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        while (SlotWords(slot)[0] != rows[r].words[0] &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::vector<uint32_t> expected = dispatched;
        std::copy(rows[r].words.begin(), rows[r].words.end(), expected.begin());
        const uint64_t out = kOutput + r * 0x100;
        CopyWords(slot, out);
        EXPECT_EQ(GuestWords(out, kSlotWords), expected) << "read by the next dispatch";
        EXPECT_EQ(GuestWords(slot, kSlotWords), expected) << "in guest memory";
    }
}

constexpr uint64_t kCmask = kBufferArea + 0x8000;
constexpr uint64_t kReadA = kBufferArea + 0x9000;
constexpr uint64_t kReadB = kBufferArea + 0xA000;
constexpr uint64_t kReadC = kBufferArea + 0xB000;
// Packed RGBA8 of the target's clear colour.
constexpr uint32_t kClearWord = 0xFF204080;

// A patterned target of its own with a CMASK and the clear colour, at `row_offset` (then
// advanced); the two buffers a metadata-clear program reads are filled. Answers the CMASK.
uint64_t IndirectDrawSceneTest::NextFastClearTarget(uint64_t& row_offset) {
    const uint64_t cmask_address = kCmask + row_offset / 1024;
    state.target.address = kTargetArea + row_offset;
    row_offset += 256 * 1024;
    state.target.cmask = cmask_address;
    state.target.clear_word0 = kClearWord;
    PatternTarget(state.target);
    for (uint32_t i = 0; i < 16; ++i) {
        reinterpret_cast<uint32_t*>(kReadA)[i] = i;
        reinterpret_cast<uint32_t*>(kReadB)[i] = 100 * i;
    }
    return cmask_address;
}

// A compute shader writing a registered CMASK: with two buffers read it is skipped as a clear
// and the next pass over the target starts from the clear colour; with three it runs, writes
// the CMASK bytes, and the pass keeps the target's contents. Reported once each.
TEST_F(IndirectDrawSceneTest, MetadataClearIsSkippedAndTheNextPassClears) {
    struct Row {
        const char* program;
        uint32_t reads;
        bool skipped;
        const char* verdict;
    };
    const std::vector<Row> rows{
        {"cs_meta_clear", 2, true, "skipped as a clear"},
        {"cs_meta_run", 3, false, "run, not a clear"},
    };
    // Each row draws into a target and a CMASK of its own.
    uint64_t row_offset = 0;
    for (const Row& row : rows) {
        const uint64_t cmask_address = NextFastClearTarget(row_offset);
        for (uint32_t i = 0; i < 16; ++i) {
            Guest<uint32_t>(kReadC)[i] = 10000 * i;
            Guest<uint32_t>(cmask_address)[i] = kUntouched;
        }
        PutTriangles(kVertices, {kLeft});
        rasterizer->RegisterMetadata(cmask_address, 1);
        const uint64_t program =
            PlaceProgram(3, ComputeProgramWords(row.program), 0xC1EA0000 + row.reads);
        std::vector<uint32_t> user;
        for (const uint64_t address : {kReadA, kReadB, kReadC}) {
            if (user.size() / 4 < row.reads) {
                const auto sharp = WordSharp(address, 16);
                user.insert(user.end(), sharp.begin(), sharp.end());
            }
        }
        const auto written = WordSharp(cmask_address, 16);
        user.insert(user.end(), written.begin(), written.end());

        TestSupport::Pm4Writer dcb = Begin(3);
        SetCompute(dcb, program, static_cast<uint32_t>(user.size()) << 1, user);
        DispatchDirect(dcb, 1, 1, 1);
        DrawAuto(dcb, 3);
        testing::internal::CaptureStdout();
        Run(dcb);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_THAT(printed, testing::HasSubstr(fmt::format(
                                 "Meta clear: cs {:016x} writes metadata at {:#x} with {} buffers "
                                 "read, 1 written, 0 images: {}\n",
                                 0xC1EA0000 + row.reads, cmask_address, row.reads, row.verdict)))
            << row.program;
        const Pixel clear{0x80, 0x40, 0x20, 0xFF};
        const auto left = Expected({kLeft});
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                  [&](uint32_t x, uint32_t y) {
                                      const Pixel pixel = left(x, y);
                                      return row.skipped && pixel == PatternTexel(x, y) ? clear
                                                                                        : pixel;
                                  }),
                  0u)
            << row.program;
        std::vector<uint32_t> cmask(16, kUntouched);
        if (!row.skipped) {
            for (uint32_t i = 0; i < 16; ++i) {
                cmask[i] = i + 100 * i + 10000 * i;
            }
        }
        EXPECT_EQ(GuestWords(cmask_address, 16), cmask) << row.program;
    }
}


// A draw begins the pass over the target; the game then clears the target's CMASK while that
// pass is still open (by a metadata-clear dispatch, or by a fill), and draws again into the same
// target: the clear lands between the two draws, so only the second draw shows over it.
TEST_F(IndirectDrawSceneTest, MetadataClearInsideAnOpenPassClearsBeforeTheNextDraw) {
    enum class Clear { Dispatch, Fill };
    struct Row {
        const char* name;
        Clear clear;
    };
    const Row rows[] = {{"metadata-clear dispatch", Clear::Dispatch},
                        {"IT_DMA_DATA fill", Clear::Fill}};
    const uint64_t program = PlaceProgram(3, ComputeProgramWords("cs_meta_clear"), 0xC1EA0010);
    PutTriangles(kVertices, {kLeft, kRight});
    uint64_t row_offset = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t cmask_address = NextFastClearTarget(row_offset);
        TestSupport::Pm4Writer dcb = Begin(3);
        DrawAuto(dcb, 3); // kLeft
        if (row.clear == Clear::Dispatch) {
            std::vector<uint32_t> user;
            for (const uint64_t address : {kReadA, kReadB, cmask_address}) {
                const auto sharp = WordSharp(address, 16);
                user.insert(user.end(), sharp.begin(), sharp.end());
            }
            SetCompute(dcb, program, static_cast<uint32_t>(user.size()) << 1, user);
            DispatchDirect(dcb, 1, 1, 1);
        } else {
            dcb.DmaData(2, 0, 0, cmask_address, 64);
        }
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kVertices + 24, 3));
        DrawAuto(dcb, 3); // kRight
        testing::internal::CaptureStdout();
        Run(dcb);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rasterizer->FastClearMask(cmask_address) & 1, 0u) << "the clear was consumed";
        const Pixel clear{0x80, 0x40, 0x20, 0xFF};
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                  [&](uint32_t x, uint32_t y) {
                                      switch (InsideTriangle(kRight, x, y, state.target.width,
                                                             state.target.height)) {
                                      case 1:
                                          return kColour;
                                      case 0:
                                          return clear;
                                      default:
                                          return kAnyPixel;
                                      }
                                  }),
                  0u);
    }
}

constexpr uint64_t kLoadedTexture = kTextureArea;
constexpr uint64_t kLoadTexelHash = 0xC0DE7E40;

// The load-texel program's user data: the 16x16 texture's T#, then the output's V# of 64 words.
std::array<uint32_t, 12> LoadTexelUserData(uint64_t texture) {
    const auto tsharp = TextureSharp(texture, 16, 16);
    const auto vsharp = WordSharp(kOutput, 64);
    std::array<uint32_t, 12> user{};
    std::copy(tsharp.begin(), tsharp.end(), user.begin());
    std::copy(vsharp.begin(), vsharp.end(), user.begin() + 8);
    return user;
}

// A dispatch loads texels through a T# that reaches past the scene's mapping (a 16x16 texture
// whose second half is not mapped): no image is made, every thread reads zero, and one line says
// so for all the dispatches. Once the memory is mapped the generation moves, and the next
// dispatch makes the image and reads its texels. Once the image was made over the unmapped half.
TEST_F(ComputeSceneTest, ADispatchReadsATexturePastTheMappingOnlyOnceItIsMapped) {
    constexpr uint64_t kSceneEnd = kSceneBase + kSceneSize;
    constexpr uint64_t kTexture = kSceneEnd - 512;
    // Red 255 where x + y is odd; what the threads store is the red channel as a float.
    const auto red = [](uint32_t x, uint32_t y) { return (x + y) % 2 != 0 ? 1.0f : 0.0f; };
    const auto put_texels = [&] {
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t x = 0; x < 16; ++x) {
                const uint64_t at = kTexture + (uint64_t{y} * 16 + x) * 4;
                if (clamp_to_mapped(at, 4) == 4) {
                    const uint8_t r = red(x, y) != 0 ? 255 : 0;
                    std::memcpy(Guest(at), std::array<uint8_t, 4>{r, 7, 7, 255}.data(), 4);
                }
            }
        }
    };
    const uint64_t program =
        PlaceProgram(3, ComputeProgramWords("cs_load_texel"), kLoadTexelHash + 1);
    const std::array<uint32_t, 12> user = LoadTexelUserData(kTexture);
    // Three dispatches; answers the lines about images past the mapping.
    const auto dispatch = [&] {
        FillOutput(64);
        TestSupport::Pm4Writer dcb;
        SetCompute(dcb, program, static_cast<uint32_t>(user.size()) << 1, user);
        for (int i = 0; i < 3; ++i) {
            DispatchDirect(dcb, 1, 1, 1);
        }
        TestSupport::GpuLogCapture capture("error");
        Run(dcb);
        std::vector<std::string> lines;
        for (const TestSupport::GpuLogLine& line : TestSupport::GpuLogCapture::Take()) {
            if (line.message.find("texture runs past mapped guest memory") != std::string::npos) {
                lines.push_back(line.message);
            }
        }
        return lines;
    };
    const auto expected = [&](bool mapped) {
        std::vector<uint32_t> words(64);
        for (uint32_t i = 0; i < 64; ++i) {
            words[i] = std::bit_cast<uint32_t>(mapped ? red(i % 8, i / 8) : 0.0f);
        }
        return words;
    };

    put_texels();
    EXPECT_EQ(dispatch().size(), 1u);
    EXPECT_EQ(GuestWords(kOutput, 64), expected(false));
    ExpectImagesMapped();
    EXPECT_TRUE(dispatch().empty()) << "said once";
    EXPECT_EQ(GuestWords(kOutput, 64), expected(false));

    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const uint64_t generation = cache.Generation();
    MapSceneMemory(kSceneEnd, 64 * 1024);
    EXPECT_NE(cache.Generation(), generation);
    put_texels();
    EXPECT_TRUE(dispatch().empty());
    EXPECT_EQ(GuestWords(kOutput, 64), expected(true));
    ExpectImagesMapped();
}

// A GPU store into memory a texture was made from, through either route the game's protection
// gives it: the next dispatch samples the stored texels, not the image made before the store.
TEST_F(GpuWriteSceneTest, ADispatchSamplesWhatAGpuStoreWroteIntoATexture) {
    enum class Writer { WriteData, Dma };
    const uint64_t program =
        PlaceProgram(3, ComputeProgramWords("cs_load_texel"), kLoadTexelHash + 2);
    constexpr uint32_t kLit = 0xFF0707FF; // red 255
    constexpr uint32_t kDark = 0xFF070700;
    uint32_t index = 0;
    for (const uint32_t protection : {0x31u, 0x33u}) {
        const uint64_t block = MapBlock(index++, protection);
        for (const Writer writer : {Writer::WriteData, Writer::Dma}) {
            SCOPED_TRACE(fmt::format("protection {:#x}, {}", protection,
                                     writer == Writer::WriteData ? "IT_WRITE_DATA"
                                                                 : "IT_DMA_DATA"));
            const uint64_t texture = block + (writer == Writer::Dma ? 0x4000 : 0);
            const std::vector<uint32_t> dark(16 * 16, kDark);
            ASSERT_TRUE(write_guest_memory(texture, dark.data(), dark.size() * 4));
            const std::array<uint32_t, 12> user = LoadTexelUserData(texture);
            const auto dispatch = [&] {
                FillOutput(64);
                TestSupport::Pm4Writer dcb;
                SetCompute(dcb, program, static_cast<uint32_t>(user.size()) << 1, user);
                DispatchDirect(dcb, 1, 1, 1);
                Run(dcb);
                return GuestWords(kOutput, 64);
            };
            std::vector<uint32_t> expected(64, std::bit_cast<uint32_t>(0.0f));
            ASSERT_EQ(dispatch(), expected); // the cache now holds the image
            TestSupport::Pm4Writer dcb;
            if (writer == Writer::WriteData) {
                dcb.WriteData(texture, {kLit, kLit, kLit, kLit});
            } else {
                dcb.DmaData(2, 0, kLit, texture, 16);
            }
            Run(dcb);
            for (uint32_t x = 0; x < 4; ++x) {
                expected[x] = std::bit_cast<uint32_t>(1.0f);
            }
            EXPECT_EQ(dispatch(), expected) << "sampled the image made before the store";
        }
    }
}

// Dispatches while a frame capture runs with DUSKREND_DIAG_IMAGES on: a dispatch ends the
// graphics pass before it, so the pass's target is dumped then, and the images the dispatch
// binds are dumped after it under its shader's name. Only a direct dispatch enters the capture
// (and closes its graphics pass); after an indirect one the next draw continues the pass.
// DUSKREND_DIAG_IMAGES is read once per process: the test runs in a fresh one.
class CaptureComputeSceneTest : public ComputeSceneTest {
protected:
    void SetUpOnLavapipe() override {
        root = std::filesystem::temp_directory_path() /
               ("duskrend_compute_capture_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        setenv("DUSKREND_CAPTURE_TRIGGER", (root / "trigger").c_str(), 1);
        setenv("DUSKREND_CAPTURE_DIR", (root / "captures").c_str(), 1);
        setenv("DUSKREND_DIAG_IMAGES", "1", 1);
        setenv("DUSKREND_DIAG_DIR", (root / "diag").c_str(), 1);
        FrameCapture::ResetForTesting(true);
        ComputeSceneTest::SetUpOnLavapipe();
    }
    void TearDownOnLavapipe() override {
        ComputeSceneTest::TearDownOnLavapipe();
        FrameCapture::ResetForTesting(true);
        for (const char* name : {"DUSKREND_CAPTURE_TRIGGER", "DUSKREND_CAPTURE_DIR",
                                 "DUSKREND_DIAG_IMAGES", "DUSKREND_DIAG_DIR"}) {
            unsetenv(name);
        }
        std::filesystem::remove_all(root);
    }
    // The dump files, in the order they were written; each name starts with its sequence.
    std::vector<std::string> Dumps() const {
        std::vector<std::string> names;
        if (std::filesystem::exists(root / "diag")) {
            for (const auto& entry : std::filesystem::directory_iterator(root / "diag")) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string FileBytes(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
    void CheckDispatchesInTheCapture();

    std::filesystem::path root;
};

TEST_F(CaptureComputeSceneTest, DispatchEndsThePassAndDumpsItsImages) {
    RunInFreshProcess([&] { CheckDispatchesInTheCapture(); });
}

void CaptureComputeSceneTest::CheckDispatchesInTheCapture() {
    struct Row {
        const char* name;
        std::function<void(TestSupport::Pm4Writer&)> dispatch;
        FrameCapture::State after;
    };
    const std::vector<Row> rows{
        {"direct", [](TestSupport::Pm4Writer& dcb) { DispatchDirect(dcb, 1, 1, 1); },
         FrameCapture::State::Idle},
        {"indirect",
         [](TestSupport::Pm4Writer& dcb) {
             SetIndirectBase(dcb, kArguments);
             dcb.Set(Op::IT_SET_SH_REG, ComputeRegs::COMPUTE_DISPATCH_INITIATOR, {1});
             AppendBuilt(dcb, 7, [&](uint32_t* cmd, uint32_t size) {
                 return Gnm::sceGnmDispatchIndirect(cmd, size, 0, 0);
             });
         },
         FrameCapture::State::Capturing},
    };
    SceneState display;
    FrameCapture::RegisterDisplayBuffer(display.target.address);
    // 16 texels wide: the pitch of a linear-aligned 32-bit texture is a multiple of 16.
    std::string texels(16 * 16 * 4, '\0');
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<char>(i * 7 + 1);
    }
    std::memcpy(Guest(kLoadedTexture), texels.data(), texels.size());
    std::memcpy(Guest(kArguments), std::array<uint32_t, 3>{1, 1, 1}.data(), 12);
    const uint64_t program = PlaceProgram(3, ComputeProgramWords("cs_load_texel"), kLoadTexelHash);
    const std::array<uint32_t, 12> user = LoadTexelUserData(kLoadedTexture);

    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].name);
        std::filesystem::remove_all(root / "diag");
        std::ofstream{root / "trigger"}.put('x');
        FrameCapture::PollTrigger(display.target.address);
        ASSERT_EQ(FrameCapture::CurrentState(), FrameCapture::State::Armed);
        TestSupport::Pm4Writer dcb;
        BuiltinRectangle(dcb, display, 0, 0, 16, 16); // starts the capture's first pass
        SetCompute(dcb, program, static_cast<uint32_t>(user.size()) << 1, user);
        rows[r].dispatch(dcb);
        BuiltinRectangle(dcb, display, 8, 8, 8, 8); // ends the frame after a direct dispatch
        testing::internal::CaptureStdout();
        Run(dcb);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(FrameCapture::CurrentState(), rows[r].after) << out;
        FrameCapture::ResetForTesting();

        const std::vector<std::string> dumps = Dumps();
        ASSERT_EQ(dumps.size(), 2u) << out;
        EXPECT_EQ(dumps[0].substr(3), fmt::format("_p{:03}_{:x}_32x32_p32_b4_f37.raw", r,
                                                  display.target.address));
        EXPECT_EQ(dumps[1].substr(3),
                  fmt::format("_cs{:08x}_{:x}_16x16_p16_b4_f37.raw",
                              static_cast<uint32_t>(kLoadTexelHash), kLoadedTexture));
        EXPECT_EQ(FileBytes(root / "diag" / dumps[1]), texels);
    }
}

} // namespace
} // namespace DrawScenes
