#pragma once
// The blit helper's shaders, assembled with our SPIR-V builder: a full-screen
// triangle and fragment shaders that read the source texel under the fragment
// (per sample for a multisampled source) and write it as colour or as depth.
#include <cstdint>
#include <vector>

namespace VideoCore::BlitShaders {

// The numeric type a format's texels are read and written as in a shader.
enum class TexelClass : uint32_t { Float, Uint, Sint };

// How the first channel of a colour texel becomes a depth value.
enum class DepthEncoding : uint32_t {
    Float,   // float channels as they are; integer bits reinterpreted as a float
    Unorm16, // the low 16 bits of an integer channel, as a 16-bit unorm
    Unorm24, // the low 24 bits of an integer channel, as a 24-bit unorm
};

// Three vertices without inputs covering the whole viewport.
std::vector<uint32_t> FullscreenTriangleVertex();

// Writes the source texel at the fragment. A multisampled source is read at
// the fragment's sample (modulo the source's count), which makes the shader run
// per sample; a single-sampled source's texel goes to every covered sample.
std::vector<uint32_t> ColorCopyFragment(TexelClass texel, bool multisampled_source);

// Writes a channel of the single-sampled source texel as the depth: channel i
// to sample i with per_sample_channel (which runs the shader per sample), else
// the first channel to every sample.
std::vector<uint32_t> DepthFromColorFragment(TexelClass texel, DepthEncoding encoding,
                                             bool per_sample_channel = false);

} // namespace VideoCore::BlitShaders
