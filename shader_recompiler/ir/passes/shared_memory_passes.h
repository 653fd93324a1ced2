#pragma once
// The lowerings of compute shaders' shared memory for devices that cannot declare it as the
// shader uses it.
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Optimization {

// Compute shaders without 16-bit explicit workgroup layout: 16-bit shared accesses become
// accesses of their 32-bit word (a store changes only its half, atomically), and 64-bit loads
// and stores become word pairs unless the shader has 64-bit shared atomics.
void LowerSharedMemoryWidths(IR::Program& program, const Profile& profile);

// Compute shaders whose shared memory exceeds the device's, or that use more than one width
// without 16-bit explicit layout: every shared access goes to a storage buffer instead, one
// slice of the shared size per workgroup. A 64-bit operation without a buffer form stops.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);

} // namespace Shader::Optimization
