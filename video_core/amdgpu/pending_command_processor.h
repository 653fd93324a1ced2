#pragma once
// Seams for the parts of the command processor that come later: the compute-ring interpreter and
// the constant engine. Each has its final name and signature; each logs once that it is not
// built when first reached and counts every reach. When a part lands, it defines its functions
// in its own file and deletes them here.
#include <cstdint>
#include <span>
#include <string_view>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

// The compute-ring interpreter (slot = vqid - 1) and the constant engine of a CCB.
Liverpool::Task ProcessCompute(Liverpool& liverpool, std::span<const uint32_t> acb, uint32_t slot);
Liverpool::Task ProcessCeUpdate(Liverpool& liverpool, std::span<const uint32_t> ccb);

// How often a seam was reached in this process, by its name above.
uint64_t PendingSeamReaches(std::string_view name);

} // namespace AmdGpu
