// The pipeline lookup's memo against freshly built keys: whatever register a draw changes, when
// the key or a stage's runtime information built from the new registers differs from the stored
// one, the memo must not answer with the stored pipeline.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pipeline_cache/key_fixture.h"
#include "tests/support/pm4_writer.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace PipelineCacheTest {
namespace {

using namespace Vulkan::PipelineRegs;
using Shader::HwStage;
using Shader::SwStage;

// The devices the memo serves: vertex input set at draw time.
constexpr Vulkan::PipelineDeviceFacts kDevice{.tessellation_shaders = true,
                                              .geometry_shaders = true,
                                              .vertex_input_dynamic_state = true};

constexpr uint32_t DB_RENDER_CONTROL = 0xA000;
constexpr uint32_t DB_STENCIL_CONTROL = 0xA10B;
constexpr uint32_t DB_STENCILREFMASK = 0xA10C;
constexpr uint32_t DB_STENCILREFMASK_BF = 0xA10D;
constexpr uint32_t DB_DEPTH_CONTROL = 0xA200;

// What a lookup builds from the registers: the key and both stages' runtime information.
struct Built {
    bool refreshed = false;
    Vulkan::GraphicsPipelineKey key{};
    Shader::RuntimeInfo fragment{};
    Shader::RuntimeInfo vertex{};

    bool operator==(const Built& other) const {
        return refreshed == other.refreshed &&
               std::memcmp(&key, &other.key, sizeof(key)) == 0 &&
               Shader::SameRuntimeInfo(fragment, other.fragment) &&
               Shader::SameRuntimeInfo(vertex, other.vertex);
    }
};

class LookupMemoRegisters : public ::testing::Test, public RegsFixture {
protected:
    LookupMemoRegisters() { context.programs = &stages; }

    Built Build() {
        stages.calls.clear();
        Built built;
        built.refreshed = Vulkan::RefreshGraphicsKey(kDevice, context);
        built.key = context.key;
        built.fragment = Vulkan::BuildRuntimeInfo(kDevice, context, HwStage::Pixel,
                                                  SwStage::Fragment);
        built.vertex =
            Vulkan::BuildRuntimeInfo(kDevice, context, HwStage::Vertex, SwStage::Vertex);
        return built;
    }

    StageDouble stages;
};

// Register states a draw may be in; every register is flipped bit by bit in each, so that a
// field read only under some condition (stencil, blending, points) meets that condition.
struct BaseRow {
    const char* name;
    std::function<void(RegsFixture&, StageDouble&)> set;
};

TEST_F(LookupMemoRegisters, EveryRegisterThatChangesTheBuiltKeyMakesTheMemoMiss) {
    const auto inputs = [](RegsFixture& f) {
        (*f.regs)[SPI_PS_IN_CONTROL] = 32;
        (*f.regs)[SPI_PS_INPUT_ENA] = 1u << 14;
        (*f.regs)[SPI_PS_INPUT_ADDR] = 1u << 14;
    };
    const BaseRow rows[] = {
        {"one target, no depth",
         [&](RegsFixture& f, StageDouble&) {
             f.ColorTarget(0);
             inputs(f);
         }},
        {"two blended targets over a tested depth and stencil target",
         [&](RegsFixture& f, StageDouble& s) {
             f.ColorTarget(0);
             f.ColorTarget(1, 4, 0, 0, 0x3);
             s.fragment_targets = 0x3;
             (*f.regs)[CB_BLEND0_CONTROL] = 1u << 30 | 1u << 29 | 0x0F01;
             (*f.regs)[CB_BLEND0_CONTROL + 1] = 1u << 30 | 0x0102;
             f.Depth(0);
             (*f.regs)[DB_STENCIL_INFO] = 1;
             (*f.regs)[DB_STENCIL_READ_BASE] = 0x300;
             (*f.regs)[DB_DEPTH_CONTROL] |= 1u << 0 | 1u << 7 | 3u << 8 | 3u << 20;
             (*f.regs)[DB_STENCIL_CONTROL] = 0x111;
             (*f.regs)[DB_STENCILREFMASK] = 0xFF0000;
             (*f.regs)[DB_STENCILREFMASK_BF] = 0xFF0000;
             inputs(f);
         }},
        // Either face's write mask alone would make the target used.
        {"a stencil target that always passes and writes nothing",
         [&](RegsFixture& f, StageDouble&) {
             f.ColorTarget(0);
             (*f.regs)[DB_STENCIL_INFO] = 1;
             (*f.regs)[DB_STENCIL_READ_BASE] = 0x300;
             (*f.regs)[DB_DEPTH_CONTROL] = 1u << 0 | 1u << 7 | 7u << 8 | 7u << 20;
             (*f.regs)[DB_STENCIL_CONTROL] = 0x1111;
             inputs(f);
         }},
        {"points into eight targets, depth kept by the override",
         [&](RegsFixture& f, StageDouble& s) {
             for (uint32_t n = 0; n < 8; ++n) {
                 f.ColorTarget(n);
                 f.Samples(n, n % 2);
             }
             s.fragment_targets = 0xFF;
             (*f.regs)[VGT_PRIMITIVE_TYPE] = 1;
             (*f.regs)[PA_SU_POINT_SIZE] = 0x00080008;
             (*f.regs)[DB_Z_INFO] = 3;
             (*f.regs)[DB_Z_READ_BASE] = 0x200;
             (*f.regs)[DB_RENDER_OVERRIDE] = 1u << 29 | 1u << 27;
             (*f.regs)[DB_RENDER_CONTROL] = 1u << 4;
             (*f.regs)[PA_CL_CLIP_CNTL] = 0x3F;
             (*f.regs)[PA_CL_VS_OUT_CNTL] = 0xFF;
             inputs(f);
         }},
    };
    struct Block {
        uint32_t first, count;
    };
    // The context registers, and the shader registers of every hardware stage.
    constexpr Block kBlocks[] = {{0xA000, 0x400}, {0x2C00, 0x200}};
    constexpr Vulkan::DrawIndirectParams kParams{};
    for (const BaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        regs->reg_array.fill(0);
        for (uint32_t stage = 0; stage < 6; ++stage) {
            (*regs)[kStageRegs[stage].pgm_lo] = 0x1000 * (stage + 1);
        }
        stages.fragment_targets = 0x1;
        row.set(*this, stages);
        const Built base = Build();
        ASSERT_TRUE(base.refreshed);
        Vulkan::GraphicsLookupMemo memo;
        memo.Store(*regs, kParams, nullptr, {}, 0);
        ASSERT_TRUE(memo.SameRegisters(*regs, kParams));
        for (const Block& block : kBlocks) {
            for (uint32_t reg = block.first; reg < block.first + block.count; ++reg) {
                const uint32_t kept = (*regs)[reg];
                for (uint32_t flip = 0; flip <= 32; ++flip) {
                    (*regs)[reg] = flip == 32 ? ~kept : kept ^ (1u << flip);
                    if (!(Build() == base) && memo.SameRegisters(*regs, kParams)) {
                        ADD_FAILURE() << "register " << std::hex << reg << " = " << (*regs)[reg]
                                      << " (was " << kept
                                      << ") builds another key, but the memo still answers";
                        break;
                    }
                }
                (*regs)[reg] = kept;
            }
        }
        EXPECT_TRUE(Build() == base);
    }
}


// The memo of a few lookups over states drawn in turn. Each state is the base registers with
// one register of the kept runs changed; each lookup is stored under a pipeline of its own
// (fake pointers, never read), and a find must answer with the pipeline stored for exactly the
// registers the draw reads now, or with none.
class LookupMemoStates : public ::testing::Test {
protected:
    static constexpr uint32_t CB_BLEND0 = 0xA1E0;
    static constexpr uint32_t DB_DEPTH = 0xA200;
    static constexpr uint32_t PS_PGM = 0x2C08;

    LookupMemoStates() { regs->reg_array.fill(0); }

    // State n: the blend, depth and pixel program words a draw of that state sets.
    void Enter(uint32_t n) {
        (*regs)[CB_BLEND0] = n % 3 == 0 ? 0 : (1u << 30 | n);
        (*regs)[DB_DEPTH] = n % 2;
        (*regs)[PS_PGM] = 0x100 + n / 2;
    }
    static Vulkan::GraphicsPipeline* PipelineOf(uint32_t n) {
        return reinterpret_cast<Vulkan::GraphicsPipeline*>(uintptr_t{0x1000} + n * 0x40);
    }
    // A draw of state n: what the memo finds, then the lookup stored when it found nothing.
    Vulkan::GraphicsPipeline* Draw(uint32_t n) {
        Enter(n);
        const Vulkan::GraphicsLookupMemo::Entry* entry = memo.Find(*regs, kParams);
        if (entry == nullptr) {
            memo.Store(*regs, kParams, PipelineOf(n), {}, 0);
            return nullptr;
        }
        return entry->pipeline;
    }

    static constexpr Vulkan::DrawIndirectParams kParams{};
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    Vulkan::GraphicsLookupMemo memo;
};

TEST_F(LookupMemoStates, ASwitchBackToARecentStateFindsItsOwnLookup) {
    struct Row {
        const char* name;
        std::vector<uint32_t> states;
        // Per draw: the state whose lookup answers, or -1 for a lookup in full.
        std::vector<int> answered_by;
    };
    const Row rows[] = {
        {"A A", {0, 0}, {-1, 0}},
        {"A B A B", {0, 1, 0, 1}, {-1, -1, 0, 1}},
        {"A B C A", {0, 1, 2, 0}, {-1, -1, -1, 0}},
        {"A B C B A C", {0, 1, 2, 1, 0, 2}, {-1, -1, -1, 1, 0, 2}},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // A frame's states drawn into its display buffers by turns (the target's address is a kept
    // word): once every buffer has had a frame, every state is found.
    struct Frames {
        const char* name;
        uint32_t states;
        uint32_t buffers;
    };
    for (const Frames& f : {Frames{"nine states a frame, two buffers by turns", 9, 2},
                            Frames{"a dozen states a frame, three buffers by turns", 12, 3}}) {
        Row buffers{f.name, {}, {}};
        for (uint32_t frame = 0; frame < 2 * f.buffers; ++frame) {
            for (uint32_t n = 0; n < f.states; ++n) {
                const uint32_t state = (frame % f.buffers) * f.states + n;
                buffers.states.push_back(state);
                buffers.answered_by.push_back(frame < f.buffers ? -1 : static_cast<int>(state));
            }
        }
        all.push_back(buffers);
    }
    constexpr uint32_t kKept = Vulkan::GraphicsLookupMemo::kEntries;
    // As many states as are kept, in turn, twice: the second round all found.
    Row round{"every kept state in turn, twice", {}, {}};
    for (uint32_t pass = 0; pass < 2; ++pass) {
        for (uint32_t n = 0; n < kKept; ++n) {
            round.states.push_back(n);
            round.answered_by.push_back(pass == 0 ? -1 : static_cast<int>(n));
        }
    }
    all.push_back(round);
    // One state more than are kept replaces the one unused longest (A), not B, which was found
    // again after it: A is looked up in full, B is still found.
    Row evict{"A B .. all kept, B, one more, A, B", {}, {}};
    for (uint32_t n = 0; n < kKept; ++n) {
        evict.states.push_back(n);
        evict.answered_by.push_back(-1);
    }
    evict.states.insert(evict.states.end(), {1, kKept, 0, 1});
    evict.answered_by.insert(evict.answered_by.end(), {1, -1, -1, 1});
    all.push_back(evict);
    for (const Row& row : all) {
        SCOPED_TRACE(row.name);
        memo.Clear();
        ASSERT_EQ(row.states.size(), row.answered_by.size());
        for (size_t i = 0; i < row.states.size(); ++i) {
            SCOPED_TRACE("draw " + std::to_string(i));
            const int by = row.answered_by[i];
            EXPECT_EQ(Draw(row.states[i]), by < 0 ? nullptr : PipelineOf(static_cast<uint32_t>(by)));
        }
    }
}

// After A and B are kept, a draw of A with one word of the kept runs changed, or with other
// indirect parameters or another primitive type, reads neither: the memo must find nothing,
// whichever of the two was found last.
TEST_F(LookupMemoStates, EveryKeptWordTellsAKeptStateFromAnother) {
    using Memo = Vulkan::GraphicsLookupMemo;
    // A and B both kept, one of them found last; the registers then read as A's.
    const auto find_both_then_enter_a = [&](bool a_last) {
        memo.Clear();
        Draw(0);
        Draw(1);
        if (a_last) {
            ASSERT_EQ(Draw(0), PipelineOf(0));
        }
        Enter(0);
    };
    for (const bool a_last : {false, true}) {
        SCOPED_TRACE(a_last ? "A found last" : "B found last");
        for (const Memo::Run& run : Memo::kRuns) {
            for (uint32_t reg = run.first; reg < run.first + run.count; ++reg) {
                find_both_then_enter_a(a_last);
                const uint32_t kept = (*regs)[reg];
                (*regs)[reg] = kept ^ 0x10000u;
                const Memo::Entry* entry = memo.Find(*regs, kParams);
                EXPECT_EQ(entry, nullptr) << "register " << std::hex << reg;
                (*regs)[reg] = kept;
            }
        }
        const struct {
            const char* name;
            Vulkan::DrawIndirectParams params;
            uint32_t primitive_type;
        } others[] = {
            {"base vertex register", {.base_vertex_reg = 4}, 0},
            {"base instance register", {.base_instance_reg = 5}, 0},
            {"primitive type", {}, 4},
        };
        for (const auto& other : others) {
            SCOPED_TRACE(other.name);
            find_both_then_enter_a(a_last);
            (*regs)[Memo::kPrimitiveType] = other.primitive_type;
            EXPECT_EQ(memo.Find(*regs, other.params), nullptr);
            (*regs)[Memo::kPrimitiveType] = 0;
        }
    }
}

// The memo answers from an unchanged serial without comparing its words: every state packet
// that writes a kept word must miss, and packets that write only user data or the draw's own
// registers, which move no kept word, must still hit.
TEST_F(LookupMemoStates, StatePacketsBetweenDrawsMissOnlyWhenTheyMayChangeAKeptWord) {
    using enum AmdGpu::PM4ItOpcode;
    constexpr auto packet = &TestSupport::Pm4Writer::One;
    struct Row {
        const char* name;
        std::vector<uint32_t> packet;
        Vulkan::DrawIndirectParams params;
        bool hits;
    };
    const Row rows[] = {
        {"blend control", packet(IT_SET_CONTEXT_REG, {CB_BLEND0 - 0xA000, 0x40000007}), {}, false},
        {"depth control", packet(IT_SET_CONTEXT_REG, {DB_DEPTH - 0xA000, 0x76}), {}, false},
        {"colour target base", packet(IT_SET_CONTEXT_REG, {0x318, 0x2000}), {}, false},
        {"pixel program address", packet(IT_SET_SH_REG, {PS_PGM - 0x2C00, 0x777}), {}, false},
        {"primitive type", packet(IT_SET_UCONFIG_REG, {0x242, 4}), {}, false},
        {"everything cleared", packet(IT_CLEAR_STATE, {0}), {}, false},
        {"user data of both stages",
         packet(IT_SET_SH_REG, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
         {}, true},
        {"the draw's own registers", packet(IT_DRAW_INDEX_2, {30, 0x1000, 0, 30, 0}), {}, true},
        {"user data, other base vertex register", packet(IT_SET_SH_REG, {0x0C, 1}),
         {.base_vertex_reg = 4}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        memo.Clear();
        Draw(1);
        ASSERT_EQ(Draw(1), PipelineOf(1));
        uint64_t hash = 0;
        regs->ApplyStatePacket(row.packet.data(), hash, nullptr);
        const Vulkan::GraphicsLookupMemo::Entry* entry = memo.Find(*regs, row.params);
        EXPECT_EQ(entry != nullptr, row.hits);
        EXPECT_EQ(memo.SameRegisters(*regs, row.params), row.hits);
    }
}

// A lookup stored again for registers already kept (its program or facts changed) replaces
// that entry: the state is kept once, and finds the newer lookup.
TEST_F(LookupMemoStates, StoringKeptRegistersAgainReplacesTheirEntry) {
    Draw(0);
    Draw(1);
    Enter(0);
    memo.Store(*regs, kParams, PipelineOf(9), {}, 0);
    EXPECT_EQ(memo.Kept(), 2u);
    Enter(1);
    ASSERT_EQ(memo.Find(*regs, kParams)->pipeline, PipelineOf(1));
    Enter(0);
    EXPECT_EQ(memo.Find(*regs, kParams)->pipeline, PipelineOf(9));
    memo.Clear();
    EXPECT_EQ(memo.Kept(), 0u);
    EXPECT_EQ(memo.Find(*regs, kParams), nullptr);
}

// Given the blocks written since the kept registers were last read, the memo compares only the
// runs in them: a word changed in a marked block must still miss, wherever in a run that spans
// blocks it lies, and with the whole file marked every word counts.
TEST_F(LookupMemoStates, AWordChangedInAWrittenBlockMisses) {
    using Memo = Vulkan::GraphicsLookupMemo;
    Enter(3);
    memo.Store(*regs, kParams, PipelineOf(3), {}, 0);
    struct Row {
        const char* name;
        bool all;
    };
    for (const Row& row : {Row{"its own block marked", false}, Row{"the whole file marked", true}}) {
        SCOPED_TRACE(row.name);
        for (const Memo::Run& run : Memo::kRuns) {
            for (uint32_t reg = run.first; reg < run.first + run.count; ++reg) {
                AmdGpu::Liverpool::RegBlockChanges written;
                ASSERT_TRUE(memo.SameRegisters(*regs, kParams, &written));
                const uint32_t kept = (*regs)[reg];
                (*regs)[reg] = kept ^ 0x100u;
                written.all = row.all;
                if (!row.all) {
                    written.blocks[reg / 32] = true;
                }
                EXPECT_FALSE(memo.SameRegisters(*regs, kParams, &written))
                    << "register " << std::hex << reg;
                (*regs)[reg] = kept;
            }
        }
    }
    // The indirect parameters and the primitive type are always compared.
    AmdGpu::Liverpool::RegBlockChanges none;
    EXPECT_FALSE(memo.SameRegisters(*regs, {.base_vertex_reg = 2}, &none));
    (*regs)[Memo::kPrimitiveType] = 5;
    EXPECT_FALSE(memo.SameRegisters(*regs, kParams, &none));
}

} // namespace
} // namespace PipelineCacheTest
