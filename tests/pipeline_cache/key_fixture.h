#pragma once
// A register file and stand-ins for the per-stage program lookup, so that the key's
// stage-dependent rows run without compiled programs.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"

namespace PipelineCacheTest {

// One lookup the double answered: the stage, and the bindings it found on entry.
struct LookupCall {
    Shader::HwStage hw;
    uint32_t slot;
    uint32_t unified_on_entry;
};

// What the double answers per hardware stage; every found stage takes two bindings.
struct StageDouble final : Vulkan::ProgramSource {
    std::array<bool, 6> available{true, true, true, true, true, true};
    uint8_t fragment_targets = 0x1; // the fragment stage's colour outputs
    std::vector<LookupCall> calls;
    std::array<Shader::Info, 6> infos;

    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{16, address * 3};
    }
    bool worker_misses = false; // a worker's lookup finds no permutation
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext& context, Shader::HwStage hw,
                                         uint32_t slot, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings& bindings) override {
        StageDouble& self = *this;
        if (worker_misses && context.lookup_state) {
            context.lookup_state->missing = true;
        }
        self.calls.push_back({hw, slot, bindings.unified});
        const auto h = static_cast<uint32_t>(hw);
        if (!self.available[h]) {
            return {};
        }
        bindings.unified += 2;
        Shader::Info& info = self.infos[h];
        info.exported_targets = hw == Shader::HwStage::Pixel ? self.fragment_targets : 0;
        return {&info, {}, std::nullopt, params.hash ^ 0x5000};
    }
};

// A zeroed register file with programs at every graphics stage and one 8-bit RGBA target.
struct RegsFixture {
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    Vulkan::GraphicsKeyContext context;

    RegsFixture() {
        regs->reg_array.fill(0);
        for (uint32_t stage = 0; stage < 6; ++stage) {
            (*regs)[Vulkan::PipelineRegs::kStageRegs[stage].pgm_lo] = 0x1000 * (stage + 1);
        }
        context.regs = regs.get();
    }
    void ColorTarget(uint32_t n, uint32_t format = 10, uint32_t number = 0, uint32_t swap = 0,
                     uint32_t mask = 0xF) {
        AmdGpu::ColorBuffer& cb = regs->color_buffer(n);
        cb.base = 0x100;
        cb.info = format << 2 | number << 8 | swap << 11;
        uint32_t& target_mask = (*regs)[Vulkan::PipelineRegs::CB_TARGET_MASK];
        target_mask = (target_mask & ~(0xFu << (4 * n))) | mask << (4 * n);
        (*regs)[Vulkan::PipelineRegs::CB_COLOR_CONTROL] |= 1u << 4; // normal colour mode
    }
    void Samples(uint32_t n, uint32_t log2) {
        regs->color_buffer(n).attrib = log2 << 15;
    }
    void Depth(uint32_t log2_samples) {
        using namespace Vulkan::PipelineRegs;
        (*regs)[DB_Z_INFO] = 3 | log2_samples << 2;
        (*regs)[DB_Z_READ_BASE] = 0x200;
        // A depth test that writes, so that the draw uses the attachment.
        constexpr uint32_t kDbDepthControl = 0xA200;
        (*regs)[kDbDepthControl] = (1u << 1) | (1u << 2) | (1u << 4);
    }
};

} // namespace PipelineCacheTest
