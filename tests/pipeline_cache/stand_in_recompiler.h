#pragma once
// TEST ONLY: a stand-in for the parts of the recompiler that are not built yet (resource
// discovery, the sharp readers, the vector families). Each program hash it knows gets a fixed
// Shader::Info and a small SPIR-V compute module built here; unknown hashes, and hashes told to
// fail, throw as a failed translation does.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace PipelineCacheTest {

// A compute module that doubles the words of the storage buffer at set 0, binding 0.
std::vector<uint32_t> BuildDoublingModule();

// A V# of a raw buffer: base address, stride, record count, all selects X.
std::array<uint32_t, 4> BufferSharp(uint64_t base, uint32_t stride, uint32_t records);

class StandInRecompiler {
public:
    // The program's record: one guest buffer whose V# the binding holds whole.
    void AddProgram(uint64_t hash, std::array<uint32_t, 4> buffer_sharp);
    // Translations of the hash throw from the `nth` call on (1 the first).
    void FailFrom(uint64_t hash, uint32_t nth) { fail_from[hash] = nth; }
    uint32_t Calls(uint64_t hash) const;

    Vulkan::ModuleTranslator Translator();

private:
    std::vector<uint32_t> Translate(Shader::Info& info);

    std::map<uint64_t, std::array<uint32_t, 4>> programs;
    std::map<uint64_t, uint32_t> fail_from;
    std::map<uint64_t, uint32_t> calls;
    std::vector<uint32_t> module = BuildDoublingModule();
};

// The buffer descriptor a program's record holds: stands in for the guest writing another V#
// into the user data the sharp readers will read.
void SetBufferSharp(const Shader::Info& info, std::array<uint32_t, 4> sharp);

} // namespace PipelineCacheTest
