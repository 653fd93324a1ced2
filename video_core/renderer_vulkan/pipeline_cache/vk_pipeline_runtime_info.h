#pragma once
// The per-stage runtime information the pipeline cache derives from the register file.
#include <cstdint>

#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

namespace Vulkan {

// The primitive type of a stream (0 to 3) from VGT_GS_OUT_PRIM_TYPE; stops on another stream.
uint32_t GetPrimitiveType(uint32_t gs_out_prim_type, uint32_t stream);
// Whether VGT_SHADER_STAGES_EN runs the hardware stage; stops on the compute stage.
bool IsStageEnabled(uint32_t stages_en, Shader::HwStage stage);
// The extra position exports PA_CL_VS_OUT_CNTL asks for; returns the number of groups.
uint32_t ExportSlotMap(uint32_t vs_out_cntl, Shader::VertexOutputMap& outputs);

// The state the compute runtime information reads, from the 80 compute registers of a queue
// (COMPUTE_DISPATCH_INITIATOR first).
ComputeQueueState ReadComputeQueueState(const uint32_t* compute_regs);
// The compute registers a context's compute stage reads: its dispatching queue's, else the
// register file's own words from 0x2E00.
const uint32_t* ContextComputeRegs(const GraphicsKeyContext& context);

// Rebuilds and returns the context's runtime information of the logical stage. The compute
// stage reads `compute`, else the context's compute registers; the graphics stages read the
// context's register file.
Shader::RuntimeInfo& BuildRuntimeInfo(const PipelineDeviceFacts& device,
                                      GraphicsKeyContext& context, Shader::HwStage hw,
                                      Shader::SwStage sw,
                                      const ComputeQueueState* compute = nullptr);

} // namespace Vulkan
