// The generated tessellation stages of rectangle-list and quad-list draws: the interface each
// kind declares (read from the words, so that the order is the module's own), the inputs passed
// on and their locations, and spirv-val on every module.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_auxiliary_tessellation.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace AuxiliaryTessellationTest {
namespace {

using Shader::PixelInput;
using Shader::PixelRuntimeInfo;

// Each test generates modules with EmitAuxiliaryTessellationSPIRV, and the interface test decodes
// the words itself instead of searching disassembly text. Fragment builds the pixel-stage
// information that drives the generator, and Read turns the resulting words into a Facts record.
// The interface test crosses a table of fragment inputs with kinds 0 to 2 and compares Facts with
// a list made from a position-only base plus the expected locations. The remaining tests require
// identical words for identical input and a fatal stop for a kind outside that range.
constexpr uint32_t kOpEntryPoint = 15;
constexpr uint32_t kOpExecutionMode = 16;
constexpr uint32_t kOpCapability = 17;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kOpVariable = 59;
constexpr uint32_t kDecorationBuiltIn = 11;
constexpr uint32_t kDecorationLocation = 30;
constexpr uint32_t kDecorationPatch = 15;

// What a module declares, read back from its words.
struct Facts {
    // Starts at a value that is no execution model, so a module without an entry point fails the
    // comparison with 1 or 2.
    uint32_t execution_model = ~0u;
    std::vector<uint32_t> capabilities;
    std::vector<std::vector<uint32_t>> execution_modes; // mode, then its literals
    std::vector<std::string> interface;                 // one description per variable
    // Counts module-scope variables only; comparing it with the interface size finds a global that
    // the entry point leaves out.
    size_t variables = 0;
};

// Walks the instruction stream once and resolves the interface afterwards. OpEntryPoint stands
// before the decorations and variables in a SPIR-V module, so its ids are only kept at first and
// described when the whole module has been read.
Facts Read(const std::vector<uint32_t>& words) {
    Facts facts;
    std::map<uint32_t, std::string> described;
    std::map<uint32_t, uint32_t> storage;
    std::vector<uint32_t> interface_ids;
    // The first five words are the module header, so instructions start at word 5.
    for (size_t at = 5; at < words.size();) {
        const uint32_t count = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFF;
        // A word count of zero would keep the loop at the same place for ever, and a count beyond
        // the end would read outside the vector.
        if (count == 0 || at + count > words.size()) {
            ADD_FAILURE() << "malformed instruction at word " << at;
            break;
        }
        const uint32_t* op = &words[at];
        switch (opcode) {
        case kOpCapability:
            facts.capabilities.push_back(op[1]);
            break;
        case kOpEntryPoint: {
            facts.execution_model = op[1];
            // The name is a nul-terminated string in whole words after the function id.
            size_t i = 3;
            // The string's last word has a zero top byte, as the nul and its padding fill it. For
            // "main" the first word is full and the second is all zero, so i stops at 4 and the
            // interface ids start at op[5].
            while (i < count && (op[i] >> 24) != 0) {
                ++i;
            }
            interface_ids.assign(op + i + 1, op + count);
            break;
        }
        // Skips op[1], the entry point's id, and keeps the mode with its literals: OutputVertices
        // 4 becomes {26, 4}.
        case kOpExecutionMode:
            facts.execution_modes.emplace_back(op + 2, op + count);
            break;
        case kOpDecorate: {
            // Text is appended in the order the decorations appear, so "BuiltIn 12 Patch" also
            // fixes BuiltIn before Patch. Member decorations use another opcode and are not
            // collected, which is why a block of built-ins shows as a bare "in" or "out".
            std::string& text = described[op[1]];
            if (op[2] == kDecorationBuiltIn) {
                text += " BuiltIn " + std::to_string(op[3]);
            } else if (op[2] == kDecorationLocation) {
                text += " Location " + std::to_string(op[3]);
            } else if (op[2] == kDecorationPatch) {
                text += " Patch";
            }
            break;
        }
        case kOpVariable:
            storage[op[2]] = op[3];
            // Storage class 7 is Function; such locals are not part of the interface and add 0.
            facts.variables += op[3] != 7;
            break;
        default:
            break;
        }
        at += count;
    }
    for (const uint32_t id : interface_ids) {
        const std::string decorations = described.count(id) ? described[id] : "";
        // Storage class 1 is Input. Anything else is described as "out".
        facts.interface.push_back((storage[id] == 1 ? "in" : "out") + decorations);
    }
    return facts;
}

// Copies the inputs to the front of the fixed array and sets num_inputs to match; the remaining
// entries stay zero from the value initialisation.
PixelRuntimeInfo Fragment(std::vector<PixelInput> inputs, bool clip = false) {
    PixelRuntimeInfo info{};
    info.num_inputs = static_cast<uint32_t>(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        info.inputs[i] = inputs[i];
    }
    info.emulate_clip_distances = clip ? 1 : 0;
    return info;
}

// BuiltIn numbers: 8 InvocationId, 11 TessLevelOuter, 12 TessLevelInner, 13 TessCoord.
const std::vector<std::string> kControlPositionOnly = {
    "in BuiltIn 8", "in", "out", "out BuiltIn 12 Patch", "out BuiltIn 11 Patch"};
const std::vector<std::string> kEvaluationPositionOnly = {"in BuiltIn 13", "in", "out"};

TEST(AuxiliaryTessellation, EachKindDeclaresItsInterfaceAndPassesValidation) {
    struct Case {
        const char* name;
        PixelRuntimeInfo fragment;
        std::vector<uint32_t> locations; // of the attributes passed on, in order
    };
    // The expected locations keep the order of the inputs and are not sorted. In the third case 5
    // is dropped, being default-valued and smooth, which leaves 2, 7, 0. With clip emulation 0 and
    // 4 become 1 and 5, and the added location 0 comes last.
    const Case cases[] = {
        {"no inputs", Fragment({}), {}},
        {"only a default-valued smooth input", Fragment({{3, 1, 0, 2}}), {}},
        {"inputs at their parameter index; a default flat input is kept",
         Fragment({{2, 0, 0, 0}, {5, 1, 0, 0}, {7, 1, 1, 0}, {0, 0, 1, 0}}),
         {2, 7, 0}},
        {"clip-distance emulation moves the inputs up and adds location 0",
         Fragment({{0, 0, 0, 0}, {4, 0, 0, 0}}, true),
         {1, 5, 0}},
        {"the count bounds the entries read", [] {
             PixelRuntimeInfo info = Fragment({{1, 0, 0, 0}});
             info.inputs[1] = {9, 0, 0, 0}; // beyond the count
             return info;
         }(),
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kinds 0 and 1 are control stages with the same expected interface; kind 2 is the
        // evaluation stage.
        for (uint32_t kind = 0; kind <= 2; ++kind) {
            SCOPED_TRACE(kind);
            const std::vector<uint32_t> words =
                Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(kind, c.fragment);
            // Stops the test here because the version check below reads words[1].
            ASSERT_GE(words.size(), 5u);
            EXPECT_EQ(words[1], 0x00010500u) << "SPIR-V 1.5";
            EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.2"))
                << SpirvTestTools::Disassemble(words);
            const Facts facts = Read(words);
            EXPECT_EQ(facts.capabilities, (std::vector<uint32_t>{1, 3})) << "Shader, Tessellation";
            std::vector<std::string> want;
            if (kind == 2) {
                EXPECT_EQ(facts.execution_model, 2u);
                EXPECT_EQ(facts.execution_modes,
                          (std::vector<std::vector<uint32_t>>{{24}, {1}, {4}}))
                    << "Quads, SpacingEqual, VertexOrderCw";
                want = kEvaluationPositionOnly;
            } else {
                EXPECT_EQ(facts.execution_model, 1u);
                EXPECT_EQ(facts.execution_modes, (std::vector<std::vector<uint32_t>>{{26, 4}}))
                    << "OutputVertices 4";
                want = kControlPositionOnly;
            }
            // Input attributes follow gl_in; output attributes follow the last output built-in.
            std::vector<std::string> inputs;
            std::vector<std::string> outputs;
            for (const uint32_t location : c.locations) {
                inputs.push_back("in Location " + std::to_string(location));
                outputs.push_back("out Location " + std::to_string(location));
            }
            // Both base lists begin with a built-in input and gl_in, so index 2 is right after
            // gl_in. With location 2 a control stage expects "in BuiltIn 8", "in", "in Location
            // 2", "out", the two tessellation levels, then "out Location 2".
            want.insert(want.begin() + 2, inputs.begin(), inputs.end());
            want.insert(want.end(), outputs.begin(), outputs.end());
            EXPECT_EQ(facts.interface, want);
            EXPECT_EQ(facts.variables, want.size()) << "every global is in the interface";
        }
    }
}

// Compares complete word vectors, so ids and instruction order must repeat too. The fragment mixes
// a smooth and a flat input with clip emulation to cover more of the generator.
TEST(AuxiliaryTessellation, SameFragmentInformationGivesTheSameWords) {
    const PixelRuntimeInfo fragment = Fragment({{1, 0, 0, 0}, {6, 0, 1, 0}}, true);
    for (uint32_t kind = 0; kind <= 2; ++kind) {
        EXPECT_EQ(Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(kind, fragment),
                  Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(kind, fragment));
    }
}

TEST(AuxiliaryTessellationDeathTest, UnknownKindStopsNamingIt) {
    EXPECT_DEATH(Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(3, Fragment({})),
                 "Auxiliary tessellation shader of unknown kind 3");
    // The largest value checks that the kind is printed as unsigned; a signed format would give
    // -1.
    EXPECT_DEATH(Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(0xFFFFFFFF, Fragment({})),
                 "unknown kind 4294967295");
}

} // namespace
} // namespace AuxiliaryTessellationTest
