#pragma once
// Records of one stage for emit-context tests, and a module made of a context with a main the
// test writes itself, finished by module emission's entry point, capabilities and float modes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace EmitContextTest {

using Shader::Backend::SPIRV::EmitContext;
using Shader::IR::Attribute;

struct StageFixture {
    StageFixture(Shader::HwStage hw, Shader::SwStage sw);

    void Load(Attribute attribute) {
        info.loads[static_cast<size_t>(attribute)] = 0xF;
    }
    void Store(Attribute attribute) {
        info.stores[static_cast<size_t>(attribute)] = 0xF;
    }

    Shader::Profile profile;
    Shader::RuntimeInfo runtime_info;
    Shader::Info info;
    Shader::Backend::Bindings binding;
    Shader::StageExtras extras;
};

// Declares main (running `body` inside its first block), then adds what EmitSPIRV adds after
// the body (FinishEntryPoint). Returns the module's words.
std::vector<uint32_t> EmitWithBody(EmitContext& ctx,
                                   const std::function<void(EmitContext&)>& body = {});

// The context of a fixture made into a module in one step.
std::vector<uint32_t> BuildModule(StageFixture& stage,
                                  const std::function<void(EmitContext&)>& body = {});

// Every line (or no line) of the list is found in the text; the text is shown when not.
testing::AssertionResult HasLines(const std::string& text, std::initializer_list<std::string> lines);
testing::AssertionResult LacksLines(const std::string& text,
                                    std::initializer_list<std::string> lines);

// spirv-dis text with friendly names.
std::string DisassembleNamed(const std::vector<uint32_t>& words);

// A T# of the type, data and number format, mips base..last.
std::array<uint32_t, 8> ImageSharp(AmdGpu::TextureType type, AmdGpu::DataFormat data_format,
                                   AmdGpu::NumberFormat number_format, uint32_t base_level = 0,
                                   uint32_t last_level = 0);
// A V# of the number and data format and memory type.
std::array<uint32_t, 4> BufferSharp(uint32_t number_format, uint32_t data_format,
                                    uint32_t memory_type = 0);

} // namespace EmitContextTest
