/*
 * Builds SPIR-V modules around a function body supplied by a test and packs image and buffer
 * descriptors by hand. BuildModule makes an EmitContext from a fixture's fields and hands it to
 * EmitWithBody, which emits main, runs the body and returns the assembled words. Those words can
 * go on to DisassembleNamed, whose text HasLines and LacksLines search.
 */
#include "tests/shader_backend_spirv/stage_fixture.h"

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace EmitContextTest {

using namespace Shader;

StageFixture::StageFixture(HwStage hw, SwStage sw) : runtime_info(sw, hw) {
    info.hw_stage = hw;
    info.sw_stage = sw;
    info.pgm_hash = 0x1234abcd5678ef00;
}

std::vector<uint32_t> EmitWithBody(EmitContext& ctx, const std::function<void(EmitContext&)>& body) {
    using SpirvBuilder::Id;
    const Id function_type = ctx.OpTypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMaskNone, function_type);
    // SPIR-V wants a function's instructions inside a block, so the label comes before the body.
    // The body must leave its last block open, because the OpReturn below terminates it.
    ctx.current_block_label = ctx.AddLabel(ctx.ReserveId());
    if (body) {
        body(ctx);
    }
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    ctx.OpName(main, "main");
    Shader::Backend::SPIRV::FinishEntryPoint(ctx, main, nullptr);
    return ctx.Assemble();
}

std::vector<uint32_t> BuildModule(StageFixture& stage,
                                  const std::function<void(EmitContext&)>& body) {
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.binding, stage.extras);
    return EmitWithBody(ctx, body);
}

testing::AssertionResult HasLines(const std::string& text, std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
        // This is a substring search: order is not checked, and "Location 1" also matches
        // "Location 10".
        if (text.find(line) == std::string::npos) {
            return testing::AssertionFailure() << "missing \"" << line << "\" in\n" << text;
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult LacksLines(const std::string& text,
                                    std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
        if (text.find(line) != std::string::npos) {
            return testing::AssertionFailure() << "unexpected \"" << line << "\" in\n" << text;
        }
    }
    return testing::AssertionSuccess();
}

std::string DisassembleNamed(const std::vector<uint32_t>& words) {
    using namespace SpirvTestTools;
    if (!HaveTool("spirv-dis")) {
        return "(spirv-dis is not installed)";
    }
    TempFile file{".spv"};
    WriteWords(file.path(), words);
    return RunCommand("spirv-dis " + file.path().string()).output;
}

std::array<uint32_t, 8> ImageSharp(AmdGpu::TextureType type, AmdGpu::DataFormat data_format,
                                   AmdGpu::NumberFormat number_format, uint32_t base_level,
                                   uint32_t last_level) {
    std::array<uint32_t, 8> sharp{};
    sharp[1] = (static_cast<uint32_t>(data_format) << 20) |
               (static_cast<uint32_t>(number_format) << 26);
    // Nothing masks the arguments. The base level has bits 12-15, so 16 would spill into the last
    // level's field; levels 1 to 3 give 0x31000 before the type is added.
    sharp[3] = (base_level << 12) | (last_level << 16) | (static_cast<uint32_t>(type) << 28);
    return sharp;
}

std::array<uint32_t, 4> BufferSharp(uint32_t number_format, uint32_t data_format,
                                    uint32_t memory_type) {
    std::array<uint32_t, 4> sharp{};
    sharp[1] = 16u << 16; // stride
    sharp[2] = 64;
    // Number format 7 with data format 14 gives 0x77000; the low 12 bits stay zero.
    sharp[3] = (number_format << 12) | (data_format << 15) | (memory_type << 27);
    return sharp;
}

} // namespace EmitContextTest
