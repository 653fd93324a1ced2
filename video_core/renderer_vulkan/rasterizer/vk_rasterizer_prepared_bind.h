#pragma once
// Resource binding's use of a prepared draw: the record's entry for each bound stage (its T#s
// with their image keys, S#s and V#s, resolved ahead by a draw-preparation worker), so that
// binding skips reading the descriptors again.
#include <array>
#include <cstdint>

namespace Shader {
struct Info;
}

namespace Vulkan {

struct PreparedDraw;
struct PreparedStage;

// Bit of the disabled-optimisations mask: bind without the prepared stages.
inline constexpr uint64_t kNoPreparedStages = 1ull << 12;

// The record's entry for `stage`: the same stage information and the same image, sampler and
// buffer counts. Null without a record, with no such entry, or with the switch set.
const PreparedStage* MatchPreparedStage(const PreparedDraw* draw, const Shader::Info& stage,
                                        uint64_t disabled_mask);

// The bound stages of one draw with the prepared entry each uses (null: none).
class PreparedStageList {
public:
    static constexpr uint32_t kCapacity = 6;

    void Clear() { count = 0; }
    void Note(const Shader::Info& info, const PreparedStage* stage);
    const PreparedStage* Find(const Shader::Info& info) const;

private:
    std::array<const Shader::Info*, kCapacity> infos{};
    std::array<const PreparedStage*, kCapacity> stages{};
    uint32_t count = 0;
};

} // namespace Vulkan
