// The stage prologue: which hardware inputs land in which registers, per stage and layout.
#include <functional>
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

// `setup` changes default runtime info and profile, so a row states only what differs from the
// defaults for its stage.
struct PrologueCase {
    const char* name;
    SwStage sw;
    HwStage hw;
    std::function<void(RuntimeInfo&, Profile&)> setup;
    const char* ir;
};

// The count is shifted to bit 16 without a mask, so UserSgprs(2) is 0x20000; a count too large for
// its field would spill into the bits above it.
constexpr uint32_t UserSgprs(uint32_t n) {
    return n << 16;
}
constexpr uint32_t VgprComps(uint32_t c) {
    return c << 21;
}

struct StagePrologue : TranslatorFixture {
    std::string Run(SwStage sw, HwStage hw,
                    const std::function<void(RuntimeInfo&, Profile&)>& setup) {
        // Both structures are rebuilt for each run, so nothing a previous row's setup changed in
        // them carries over. The stage pair goes into `info` as well as `runtime_info`, and the
        // two must agree.
        runtime_info = RuntimeInfo{sw, hw};
        profile = Profile{};
        info.sw_stage = sw;
        info.hw_stage = hw;
        // The setup has to come before Reset() and EmitPrologue(), or the row's layout would not
        // be in place when the prologue is emitted.
        setup(runtime_info, profile);
        Reset();
        t->EmitPrologue(block);
        return Text();
    }
};

TEST_F(StagePrologue, RegistersPerStageAndLayout) {
    using Sw = SwStage;
    using Hw = HwStage;
    const PrologueCase cases[] = {
#include "prologue_cases.inc"
    };
    for (const PrologueCase& c : cases) {
        const std::string text = Run(c.sw, c.hw, c.setup);
        EXPECT_EQ(text, c.ir) << c.name;
    }
}

TEST_F(StagePrologue, PrologueGoesBeforeTheTranslatedCode) {
    // The body is emitted first and the prologue second, so the order in the text shows where the
    // prologue is inserted, not when it was emitted.
    t->ir.SetScalarReg(IR::ScalarReg{0}, t->ir.Imm32(7u));
    t->EmitPrologue(block);
    const std::string text = Text();
    EXPECT_EQ(text.rfind("Prologue; SetExec #true", 0), 0u) << text;
    EXPECT_NE(text.find("SetScalarRegister SGPR0, #7"), std::string::npos);
    // 27 is the length of the searched text, so this holds only if the register write is the very
    // last thing in the block.
    EXPECT_EQ(text.find("SetScalarRegister SGPR0, #7") + 27, text.size());
}

TEST_F(StagePrologue, BadLayoutsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Run(static_cast<SwStage>(9), HwStage::Compute, [](RuntimeInfo&, Profile&) {}),
                ::testing::ExitedWithCode(23), "Unknown shader stage");
    EXPECT_EXIT(Run(SwStage::Vertex, HwStage::Vertex,
                    [](RuntimeInfo& r, Profile&) { r.vs_info.base_vertex_reg_offset = 0x4C + 16; }),
                ::testing::ExitedWithCode(23), "Out of bounds indirect SGPR copy");
}

} // namespace
} // namespace Shader::Test
