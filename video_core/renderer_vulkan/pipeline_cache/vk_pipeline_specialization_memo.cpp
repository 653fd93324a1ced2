#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization_memo.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"

namespace Vulkan {

namespace {

// Facts are read on every draw that asks: one list per thread, grown once.
Shader::SpecializationFacts& ScratchFacts() {
    thread_local Shader::SpecializationFacts scratch;
    return scratch;
}

// A fetch shader loads at most this many V#s.
constexpr uint32_t kMaxFetchedSharps = 32;

} // namespace

// The words a plan lists, taken where the descriptor readers take them for `info` on this
// thread: the flat buffer of its stage snapshot or its own, its user data, and each fetch
// attribute's V# read once (from guest memory when it lies in a table).
class SpecializationMemo::WordReader {
public:
    // False when some listed word is not there to read (the readers then read descriptors as
    // absent, which only the facts themselves can compare).
    bool Open(const Shader::Info& info, const Shader::FactWordPlan& plan,
              std::span<const Shader::FetchAttribute> attributes) {
        if (const Shader::StageRegisterSnapshot* snapshot = Shader::FindStageSnapshot(info)) {
            flat = {snapshot->flat_buffer, snapshot->flat_buffer_count};
        } else {
            flat = info.flat_buffer;
        }
        user = info.user_data;
        if (flat.size() < plan.flat_words || user.size() < plan.user_words ||
            plan.fetched > kMaxFetchedSharps || plan.fetched > attributes.size()) {
            return false;
        }
        fetched_count = plan.fetched;
        for (uint32_t i = 0; i < fetched_count; ++i) {
            fetched[i] = Shader::GetSharp(attributes[i], info);
        }
        return true;
    }
    uint32_t Read(const Shader::FactWord& word) const {
        switch (word.source) {
        case Shader::FactWord::Source::Flat:
            return flat[word.offset];
        case Shader::FactWord::Source::UserData:
            return word.offset < user.size() ? user[word.offset] : 0;
        case Shader::FactWord::Source::Fetched:
            return fetched[word.offset / 4][word.offset % 4];
        }
        return 0;
    }
    std::span<const std::array<uint32_t, 4>> Fetched() const {
        return {fetched.data(), fetched_count};
    }

private:
    std::span<const uint32_t> flat;
    std::span<const uint32_t> user;
    std::array<std::array<uint32_t, 4>, kMaxFetchedSharps> fetched;
    uint32_t fetched_count = 0;
};

namespace {

// A binding list as the plan saw it, byte for byte (literal dwords, locations, kinds).
template <typename List, typename Planned>
bool SameList(const List& now, const Planned& planned) {
    return now.size() == planned.size() &&
           (now.size() == 0 ||
            std::memcmp(now.data(), planned.data(), now.size() * sizeof(*now.data())) == 0);
}

} // namespace

void SpecializationMemo::KeepPlanOf(const Shader::Info& info) const {
    if (info.sw_stage == planned_stage && SameList(info.buffers, planned_buffers) &&
        SameList(info.images, planned_images) && SameList(info.samplers, planned_samplers) &&
        SameList(info.fmask_locations, planned_fmasks)) {
        return;
    }
    PlanFor(info);
}

void SpecializationMemo::PlanFor(const Shader::Info& info) const {
    ++epoch;
    planned_stage = info.sw_stage;
    planned_buffers.assign(info.buffers.begin(), info.buffers.end());
    planned_images.assign(info.images.begin(), info.images.end());
    planned_samplers.assign(info.samplers.begin(), info.samplers.end());
    planned_fmasks.assign(info.fmask_locations.begin(), info.fmask_locations.end());
    Shader::PlanSpecializationFactWords(info, {fetch.attributes.data(), fetch.attributes.size()},
                                        plan);
    witnesses_valid = false;
}

bool SpecializationMemo::SameFacts(const Shader::Info& info, bool planned) const {
    if (info.pgm_base != code_address || !Shader::SameFetchShaderCode(info, fetch)) {
        return false;
    }
    // Bindings are fixed once a program is translated; one changed in place is planned again.
    if (!planned) {
        KeepPlanOf(info);
    }
    WordReader reader;
    const bool readable =
        reader.Open(info, plan, {fetch.attributes.data(), fetch.attributes.size()});
    if (readable && witnesses_valid &&
        std::all_of(witnesses.begin(), witnesses.end(), [&reader](const Witness& witness) {
            const uint32_t value = reader.Read(witness.word);
            return (value & witness.word.mask) == witness.masked &&
                   ((value & witness.word.nonzero) != 0) == witness.nonzero;
        })) {
        ++word_hits;
        return true;
    }
    // Some fact bit differs from the witnesses: the facts may still be equal.
    Shader::SpecializationFacts& now = ScratchFacts();
    const std::span<const Shader::FetchAttribute> attributes{fetch.attributes.data(),
                                                             fetch.attributes.size()};
    if (readable) {
        Shader::ReadSpecializationFacts(info, attributes, reader.Fetched(), msaa_off, now);
    } else {
        Shader::ReadSpecializationFacts(info, attributes, msaa_off, now);
    }
    if (now.size() != facts.size() || !std::equal(now.begin(), now.end(), facts.begin())) {
        return false;
    }
    ++decoded_hits;
    // These words read as the stored facts too: the next draw with them needs no decoding.
    witnesses_valid = false;
    ++epoch;
    if (readable) {
        TakeWitnesses(reader);
    }
    return true;
}

bool SpecializationMemo::CopyWitnesses(CopiedWitnesses& out) const {
    out.usable = false;
    // Fetched V#s are read through the fetch shader: those stages take the memo's own path.
    if (!valid || !witnesses_valid || plan.fetched != 0 || fetch.present ||
        witnesses.size() > CopiedWitnesses::kMaxWords) {
        return false;
    }
    out.count = 0;
    for (const Witness& witness : witnesses) {
        if (witness.word.source == Shader::FactWord::Source::Fetched) {
            return false;
        }
        out.words[out.count++] = {witness.word.mask, witness.masked, witness.word.nonzero,
                                  witness.word.offset,
                                  witness.word.source == Shader::FactWord::Source::UserData,
                                  witness.nonzero};
    }
    out.flat_words = plan.flat_words;
    out.user_words = plan.user_words;
    out.code_address = code_address;
    out.epoch = epoch;
    out.usable = true;
    return true;
}

bool SpecializationMemo::AnswersByCopy(const Shader::Info& info, uint64_t modules_generation,
                                       const CopiedWitnesses& copied) const {
    // What FindSameFactsAsPlanned and SameFacts check before the words, with the same readers.
    if (copied.epoch != epoch || !valid || info_of != &info || generation != modules_generation ||
        info.pgm_base != code_address ||
        !Shader::SameFetchShaderCode(info, fetch) || Shader::FindStageSnapshot(info)) {
        return false;
    }
    const std::span<const uint32_t> flat = info.flat_buffer;
    const std::span<const uint32_t> user = info.user_data;
    if (flat.size() < copied.flat_words || user.size() < copied.user_words) {
        return false;
    }
    bool same = true;
    for (uint32_t i = 0; i < copied.count; ++i) {
        const CopiedWitnesses::Word& word = copied.words[i];
        uint32_t value = 0;
        if (word.user) {
            value = word.offset < user.size() ? user[word.offset] : 0;
        } else {
            value = flat[word.offset];
        }
        same &= (value & word.mask) == word.masked &&
                ((value & word.nonzero) != 0) == word.is_nonzero;
    }
    if (same) {
        ++word_hits;
    }
    return same;
}

void SpecializationMemo::TakeWitnesses(const WordReader& reader) const {
    // Copies of the words these replace answer no more.
    ++epoch;
    witnesses.clear();
    for (const Shader::FactWord& word : plan.words) {
        const uint32_t value = reader.Read(word);
        witnesses.push_back({word, value & word.mask, (value & word.nonzero) != 0});
    }
    witnesses_valid = true;
}

std::optional<size_t> SpecializationMemo::Find(const Shader::Info& info,
                                               const Shader::RuntimeInfo& runtime_info,
                                               const Shader::Backend::Bindings& start,
                                               uint64_t modules_generation) const {
    if (!valid || info_of != &info || generation != modules_generation ||
        start.unified != first.unified || start.buffer != first.buffer ||
        start.user_data != first.user_data || !Shader::SameRuntimeInfo(runtime_info, runtime) ||
        !SameFacts(info)) {
        return std::nullopt;
    }
    return permutation;
}

std::optional<size_t> SpecializationMemo::FindSameFacts(const Shader::Info& info,
                                                        uint64_t modules_generation) const {
    if (!valid || info_of != &info || generation != modules_generation || !SameFacts(info)) {
        return std::nullopt;
    }
    return permutation;
}

std::optional<size_t> SpecializationMemo::FindSameFactsAsPlanned(
    const Shader::Info& info, uint64_t modules_generation) const {
    if (!valid || info_of != &info || generation != modules_generation ||
        !SameFacts(info, true)) {
        return std::nullopt;
    }
    return permutation;
}

void SpecializationMemo::Store(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                               const Shader::Backend::Bindings& start,
                               uint64_t modules_generation, bool guest_msaa_off, size_t found) {
    Shader::CaptureFetchShaderWords(info, fetch);
    valid = fetch.usable;
    msaa_off = guest_msaa_off;
    info_of = &info;
    runtime = runtime_info;
    first = start;
    generation = modules_generation;
    permutation = found;
    code_address = info.pgm_base;
    const std::span<const Shader::FetchAttribute> attributes{fetch.attributes.data(),
                                                             fetch.attributes.size()};
    PlanFor(info);
    // The facts and their witnesses from one read of the words.
    WordReader reader;
    if (reader.Open(info, plan, attributes)) {
        Shader::ReadSpecializationFacts(info, attributes, reader.Fetched(), msaa_off, facts);
        TakeWitnesses(reader);
    } else {
        Shader::ReadSpecializationFacts(info, attributes, msaa_off, facts);
    }
}

} // namespace Vulkan
