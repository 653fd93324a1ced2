#pragma once
// Seam: AmdGpu::ImageResource::DstSelect (video_core) is not linked into the shader IR library,
// whose passes need it at compile time. PendingImageDstSelect follows the same rules; it goes once
// the format services are split out of the device layer into a library the passes can link.
#include <array>
#include <cstdint>
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Optimization {

// The conversion a value of this number and data format goes through when read or written
// (AmdGpu::MapNumberConversion in the IR's type). A SnormNz number format with a data format
// that has no signed normalised reading stops.
IR::NumberConversion MapNumberConversion(uint32_t number_format, uint32_t data_format);

// The T#'s four channel selects (0 zero, 1 one, 4-7 channel X-W), x first, arranged for the
// packing of its data format.
std::array<uint32_t, 4> PendingImageDstSelect(const std::array<uint32_t, 8>& tsharp);

// Channels of a data format; 0 for a value outside the format list.
uint32_t DataFormatComponents(uint32_t data_format);

} // namespace Shader::Optimization
