// Fragment inputs: one Input variable per location however the slots name their parameters (a
// second slot of a parameter reads the first slot's variable), and a constant for a slot read
// without an input of its own; every module passes spirv-val.
#include <array>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace Shader;
using namespace EmitContextTest;
using IR::Attribute;

// The three kinds are stored unchanged as the first member of the stage's interpolation entry.
// kPerVertex also decides how many vertices the test reads from a slot.
constexpr uint8_t kSmooth = 1;
constexpr uint8_t kPerVertex = 3;
constexpr uint8_t kFlat = 4;

// One entry of the input table. The defaults let a case give just the parameter: {3} is a smooth
// slot on parameter 3 that has no default value.
struct Slot {
    uint8_t param;
    uint8_t kind = kSmooth;
    uint8_t is_default = 0;
    uint8_t is_flat = 0;
    // Matters where is_default is set: DefaultSlotRead expects 3 to read as (1, 1, 1, 1) and 1 as
    // (0, 0, 0, 1).
    uint8_t default_value = 0;
};

enum class Barycentrics { None, Khr, Amd };

struct Case {
    const char* name;
    std::vector<Slot> slots; // the first num_inputs slots
    // Slot indices, not parameters. An index may lie past the slots, as 26 does with no slots at
    // all, but must stay below 32, the size of the test's variable table.
    std::vector<uint32_t> reads;
    // Without clip distances a location equals its parameter. With them, parameters 0 and 5 are
    // expected at 1 and 6, and location 0 is taken as well.
    std::vector<uint32_t> locations;                // of Input variables, each once
    std::vector<std::pair<uint32_t, uint32_t>> same; // slots reading one variable
    // Keyed by slot index; the key also forms the variable name looked up, so slot 5 is
    // fs_in_const5.
    std::map<uint32_t, std::array<float, 4>> constants;
    bool clip = false;
    Barycentrics barycentrics = Barycentrics::None;
    uint32_t num_inputs = ~0u; // default: the slot count
};

// Rows are positional, so a later field such as clip needs {} for each empty one before it, and a
// new field in Case belongs at the end.
const Case kCases[] = {
    {"TwoSlotsOfOneParameter", {{3}, {3}}, {0, 1}, {3}, {{0, 1}}},
    {"SharedParameterBesideClipDistances",
     {{0}, {5}, {0}},
     {0, 1, 2},
     {0, 1, 6},
     {{0, 2}},
     {},
     true},
    {"FlatSlotSharingASmoothSlot", {{7}, {7, kFlat}}, {0, 1}, {7}, {{0, 1}}},
    {"PerVertexSlotSharingASmoothSlot",
     {{2}, {2, kPerVertex}},
     {0, 1},
     {2},
     {{0, 1}},
     {},
     false,
     Barycentrics::Khr},
    {"SmoothSlotSharingAPerVertexSlot",
     {{2, kPerVertex}, {2}},
     {0, 1},
     {2},
     {{0, 1}},
     {},
     false,
     Barycentrics::Khr},
    {"AmdPerVertexSlotSharingASmoothSlot",
     {{4}, {4, kPerVertex}, {4, kPerVertex}},
     {0, 1, 2},
     {4},
     {{0, 1}},
     {},
     false,
     Barycentrics::Amd},
    {"ReadPastTheInputs", {}, {26}, {}, {}, {{26, {0, 0, 0, 0}}}},
    {"ReadPastTheInputsBesideOne", {{9}}, {0, 5}, {9}, {}, {{5, {0, 0, 0, 0}}}},
    {"DefaultSlotRead",
     {{0, kSmooth, 1, 0, 3}, {1, kSmooth, 1, 0, 1}},
     {0, 1},
     {},
     {},
     {{0, {1, 1, 1, 1}}, {1, {0, 0, 0, 1}}}},
};

// The definition's text of a result id in spirv-dis output ("" when absent).
std::string Definition(const std::string& text, const std::string& id) {
    // The id carries its percent sign and enters the pattern unescaped, so it must hold no regex
    // metacharacters. The " = " after it keeps %fs_in_const1 from matching %fs_in_const10, and
    // multiline lets ^ and $ match at every line.
    const std::regex line("^\\s*" + id + " = (.*)$", std::regex::multiline);
    std::smatch match;
    return std::regex_search(text, match, line) ? match[1].str() : "";
}

// The four floats of the constant initializer of a Private variable, if it has one.
std::optional<std::array<float, 4>> PrivateInitializer(const std::string& text,
                                                       const std::string& variable) {
    const std::string var = Definition(text, "%" + variable);
    const std::regex variable_form("OpVariable %\\S+ Private (%\\S+)");
    std::smatch match;
    // Fails both for an absent variable, whose definition is "", and for one without an
    // initializer, since the pattern needs an id after the type.
    if (!std::regex_search(var, match, variable_form)) {
        return std::nullopt;
    }
    std::istringstream composite(Definition(text, match[1].str()));
    std::string word;
    composite >> word >> word; // OpConstantComposite, the type
    std::array<float, 4> values{};
    for (float& value : values) {
        composite >> word;
        std::istringstream constant(Definition(text, word));
        std::string opcode, type;
        // The opcode check rejects an initializer that is not a list of constants. With
        // "OpConstantNull %v4float" no component is left to read, so word still names the type,
        // whose "OpTypeVector %float 4" would otherwise parse as the value 4.
        if (!(constant >> opcode >> type >> value) || opcode != "OpConstant") {
            return std::nullopt;
        }
    }
    return values;
}

class FragmentInputLocations : public testing::TestWithParam<Case> {};

// Fills the stage from the case, emits the reads, then checks the module twice over: through the
// variable ids noted during emission and through its disassembly.
TEST_P(FragmentInputLocations, OneVariablePerLocationAndConstantsForSlotsWithoutOne) {
    const Case& c = GetParam();
    StageFixture stage(HwStage::Pixel, SwStage::Fragment);
    PixelRuntimeInfo& fs = stage.runtime_info.fs_info;
    fs.num_inputs = c.num_inputs == ~0u ? static_cast<uint32_t>(c.slots.size()) : c.num_inputs;
    fs.emulate_clip_distances = c.clip ? 1 : 0;
    // Both flags come from one enum, so at most one of them is on.
    stage.profile.supports_fragment_barycentric = c.barycentrics == Barycentrics::Khr;
    stage.profile.supports_explicit_vertex_parameter = c.barycentrics == Barycentrics::Amd;
    for (uint32_t j = 0; j < c.slots.size(); ++j) {
        const Slot& slot = c.slots[j];
        fs.inputs[j] = {slot.param, slot.is_default, slot.is_flat, slot.default_value};
        stage.info.interpolation[j] = {slot.kind, 0};
    }
    // The reads are registered with the stage before the build, and the callback below then emits
    // the same ones.
    for (const uint32_t j : c.reads) {
        stage.Load(Attribute::Param0 + static_cast<int>(j));
    }
    std::vector<SpirvBuilder::Id> variables(32);
    const auto words = BuildModule(stage, [&](EmitContext& ctx) {
        for (const uint32_t j : c.reads) {
            const Attribute attr = Attribute::Param0 + static_cast<int>(j);
            // The bound is tested first because a read may lie past the slots; such a read counts
            // as not per-vertex and is emitted once, where a per-vertex slot is read for vertices
            // 0, 1 and 2.
            const bool per_vertex = j < c.slots.size() && c.slots[j].kind == kPerVertex;
            for (uint32_t vertex = 0; vertex < (per_vertex ? 3u : 1u); ++vertex) {
                EXPECT_TRUE(Backend::SPIRV::EmitGetAttribute(ctx, attr, 1, vertex)) << j;
            }
            // Noted here because the context is at hand only inside the callback; the ids are
            // compared after the build.
            variables[j] = ctx.input_params[j].id[0];
        }
    });
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    const std::string text = DisassembleNamed(words);

    std::map<uint32_t, uint32_t> decorated;
    // Matches every Location decoration whatever its storage class, so a case must not give the
    // shader outputs with locations.
    const std::regex location("OpDecorate %(\\S+) Location (\\d+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), location);
         it != std::sregex_iterator(); ++it) {
        ++decorated[static_cast<uint32_t>(std::stoul((*it)[2].str()))];
    }
    std::map<uint32_t, uint32_t> expected;
    for (const uint32_t l : c.locations) {
        expected[l] = 1;
    }
    // Comparing whole maps catches a missing, an extra and a repeated location: two variables at 3
    // would give {3: 2} against {3: 1}. An empty list demands no Location at all.
    EXPECT_EQ(decorated, expected) << text;
    for (const auto& [a, b] : c.same) {
        EXPECT_EQ(variables[a].value, variables[b].value) << a << " and " << b;
    }
    for (const auto& [slot, value] : c.constants) {
        const auto initializer = PrivateInitializer(text, "fs_in_const" + std::to_string(slot));
        // ASSERT rather than EXPECT, as the next line dereferences the optional.
        ASSERT_TRUE(initializer) << slot << "\n" << text;
        EXPECT_EQ(*initializer, value) << slot;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FragmentInputLocations, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                             // GoogleTest needs these names to be unique and made of letters,
                             // digits or underscores, which binds the name field of each case.
                             return std::string{param.param.name};
                         });

} // namespace
