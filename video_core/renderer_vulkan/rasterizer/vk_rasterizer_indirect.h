#pragma once
// An indirect draw as the command processor hands it over: where its arguments and its draw
// count lie, and the user-data registers the pipeline passes the base vertex and instance in.
#include <cstdint>

namespace Vulkan {

// The user-data registers that receive the base vertex and the base instance. Both 0 for a
// direct draw.
struct DrawIndirectParams {
    uint32_t base_vertex_reg = 0;
    uint32_t base_instance_reg = 0;
};

// An indirect dispatch uses the same record as {argument address, 0, 12, 1}.
struct IndirectDraw {
    uint64_t argument_address = 0;
    // 0: the draw count is not read from memory.
    uint64_t count_address = 0;
    uint32_t stride = 0;
    uint32_t max_count = 0;
};

} // namespace Vulkan
