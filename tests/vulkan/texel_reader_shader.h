#pragma once
// A compute shader that reads an image back through a buffer, for pixel checks on lavapipe.
#include <cstdint>
#include <vector>

namespace VulkanTest {

// out[(y * side + x) * samples + s] = texelFetch(image at binding 0, (x, y), sample s or lod 0),
// as vec4, into the storage buffer at binding 1; dispatched as side x side x samples.
std::vector<uint32_t> TexelReaderShader(uint32_t side, uint32_t samples = 1);

} // namespace VulkanTest
