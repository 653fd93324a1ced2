#pragma once
// A program's last specialisation on the GPU thread: the words it was built from and the
// permutation they chose. While every word is the same, the specialisation would be the same,
// so a draw skips building it (the fetch-shader parse and the descriptor reads) and the search.
#include <array>
#include <cstdint>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

class SpecializationMemo {
public:
    // The permutation when `info` (its user data, refreshed flat buffer and code address, the
    // calling thread's register snapshot of it, its fetch shader and V#s), the runtime
    // information and the first bindings read as stored, and no permutation was added since.
    std::optional<size_t> Find(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                               const Shader::Backend::Bindings& start,
                               uint64_t modules_generation) const;
    // Remembers what `permutation` was found from; right after the specialisation was built.
    void Store(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
               const Shader::Backend::Bindings& start, uint64_t modules_generation,
               size_t permutation);
    void Clear() { valid = false; }
    // The permutation when `info`'s words and fetch shader read as stored for the same module
    // list, whatever the runtime information and bindings (the caller proves those the same).
    std::optional<size_t> FindSameWords(const Shader::Info& info,
                                        uint64_t modules_generation) const;

private:
    using Words = boost::container::small_vector<uint32_t, 64>;
    struct StageWords {
        bool snapshot = false;
        uint64_t code_address = 0;
        Words user_data;
        Words flat_buffer;
        uint64_t snapshot_code_address = 0;
        Words snapshot_user_data;
        Words snapshot_flat_buffer;
    };
    static void Read(const Shader::Info& info, StageWords& out);
    bool SameWords(const Shader::Info& info) const;

    bool valid = false;
    size_t permutation = 0;
    uint64_t generation = 0;
    const Shader::Info* info_of = nullptr;
    Shader::RuntimeInfo runtime;
    Shader::Backend::Bindings first{};
    StageWords words;
    Shader::FetchShaderWords fetch;
};

} // namespace Vulkan
