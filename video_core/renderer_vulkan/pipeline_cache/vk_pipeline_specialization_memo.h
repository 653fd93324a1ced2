#pragma once
// A program's last specialisation on one thread: the facts it was built from (what it reads of
// the stage's descriptors, never their addresses, and the fetch shader's code) and the
// permutation they chose. While the facts are the same, so is the specialisation, so a draw
// skips building it (the fetch-shader parse and the entry vectors) and the search, also when a
// buffer's or texture's address moved. The facts are proved first without decoding: the
// descriptor words they are read from, masked to the fact bits, against words that read as the
// stored facts; only when those differ are the facts read and compared. A memo belongs to one
// thread: its finds update the witnesses.
#include <array>
#include <cstdint>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace Vulkan {

// A memo's witnesses copied out beside a caller's repeat proof, for stages whose facts are read
// from the user data and flat buffer alone (no fetch shader, no V# read through one): the same
// draw proved again reads only the listed words, not the memo. Valid while the memo's witness
// plan is the one copied (its epoch) and no store or clear came since.
struct CopiedWitnesses {
    static constexpr uint32_t kMaxWords = 24;
    struct Word {
        uint32_t mask = 0;
        uint32_t masked = 0;
        uint32_t nonzero = 0;
        uint16_t offset = 0;
        bool user = false; // else the flat buffer
        bool is_nonzero = false;
    };
    std::array<Word, kMaxWords> words{};
    uint32_t count = 0;
    uint32_t flat_words = 0;
    uint32_t user_words = 0;
    uint64_t code_address = 0;
    uint64_t epoch = 0;
    bool usable = false;
};

class SpecializationMemo {
public:
    // The permutation when `info` (its code address, fetch-shader code and the facts of its
    // descriptors as its flat buffer and the calling thread's register snapshot give them), the
    // runtime information and the first bindings read as stored, and no permutation was added
    // since.
    std::optional<size_t> Find(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                               const Shader::Backend::Bindings& start,
                               uint64_t modules_generation) const;
    // Remembers what `permutation` was found from; right after the specialisation was built.
    void Store(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
               const Shader::Backend::Bindings& start, uint64_t modules_generation,
               bool guest_msaa_off, size_t permutation);
    void Clear() { valid = false; }
    // The permutation when `info`'s facts read as stored for the same module list, whatever
    // the runtime information and bindings (the caller proves those the same).
    std::optional<size_t> FindSameFacts(const Shader::Info& info,
                                        uint64_t modules_generation) const;
    // The same for a caller that proves `info`'s descriptor bindings unchanged since this memo
    // last read them: the words are read where they were planned to be.
    std::optional<size_t> FindSameFactsAsPlanned(const Shader::Info& info,
                                                 uint64_t modules_generation) const;
    // Copies the witnesses when the facts are read only from user data and the flat buffer;
    // false (and `out` unusable) otherwise.
    bool CopyWitnesses(CopiedWitnesses& out) const;
    // FindSameFactsAsPlanned answering for `info` by words copied from this memo: true only when
    // it would answer its permutation by its witnesses (a word hit). False means: ask it.
    bool AnswersByCopy(const Shader::Info& info, uint64_t modules_generation,
                       const CopiedWitnesses& copied) const;
    // Facts proved by their masked words alone, and by reading them.
    uint64_t WordHits() const { return word_hits; }
    uint64_t DecodedHits() const { return decoded_hits; }

private:
    // A descriptor word as stored: its fact bits, and whether any of its presence bits is set.
    struct Witness {
        Shader::FactWord word;
        uint32_t masked = 0;
        bool nonzero = false;
    };

    class WordReader;

    bool SameFacts(const Shader::Info& info, bool planned = false) const;
    // Plans the fact words anew when `info`'s descriptor bindings are not those planned for.
    void KeepPlanOf(const Shader::Info& info) const;
    void PlanFor(const Shader::Info& info) const;
    // Takes the words the reader holds as the witnesses.
    void TakeWitnesses(const WordReader& reader) const;

    bool valid = false;
    bool msaa_off = false;
    size_t permutation = 0;
    uint64_t generation = 0;
    uint64_t code_address = 0;
    const Shader::Info* info_of = nullptr;
    Shader::RuntimeInfo runtime;
    Shader::Backend::Bindings first{};
    Shader::FetchShaderWords fetch;
    Shader::SpecializationFacts facts;
    // The plan, for the bindings it was made from (where each descriptor dword is read from,
    // and its literal value).
    mutable Shader::FactWordPlan plan;
    mutable boost::container::small_vector<Shader::BufferBinding, 4> planned_buffers;
    mutable boost::container::small_vector<Shader::ImageBinding, 4> planned_images;
    mutable boost::container::small_vector<Shader::SamplerBinding, 4> planned_samplers;
    mutable boost::container::small_vector<uint16_t, 2> planned_fmasks;
    mutable Shader::SwStage planned_stage{};
    // Words that read as `facts`: after a decoded hit, the words of that draw.
    mutable boost::container::small_vector<Witness, 32> witnesses;
    mutable bool witnesses_valid = false;
    // Moves on with every plan and every change of witnesses: older copies prove nothing.
    mutable uint64_t epoch = 0;
    mutable uint64_t word_hits = 0;
    mutable uint64_t decoded_hits = 0;
};

// A few of a program's last specialisations: one program drawn with two sets of facts by turns
// (one vertex program over two vertex formats) would otherwise rebuild the specialisation, and
// miss every lookup memo that holds it, on every other draw. Same calls as one memo; the entry
// that answered last is asked first, a store replaces the oldest.
class SpecializationMemos {
public:
    static constexpr size_t kEntries = 4;

    std::optional<size_t> Find(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                               const Shader::Backend::Bindings& start,
                               uint64_t modules_generation) {
        return FirstAnswer([&](const SpecializationMemo& memo) {
            return memo.Find(info, runtime_info, start, modules_generation);
        });
    }
    std::optional<size_t> FindSameFacts(const Shader::Info& info, uint64_t modules_generation) {
        return FirstAnswer([&](const SpecializationMemo& memo) {
            return memo.FindSameFacts(info, modules_generation);
        });
    }
    // The same, among the entries whose permutation `wanted` accepts: one program under two
    // pipelines with the same facts and other runtime information has two permutations.
    template <typename Wanted>
    std::optional<size_t> FindSameFacts(const Shader::Info& info, uint64_t modules_generation,
                                        Wanted&& wanted) {
        return FirstAnswer(
            [&](const SpecializationMemo& memo) {
                return memo.FindSameFacts(info, modules_generation);
            },
            wanted);
    }
    // The entry of the last answer, and a count that moves on with every store and clear:
    // while it stands, that entry holds what it held when it answered.
    size_t LastAnswered() const { return last; }
    uint64_t Stores() const { return stores; }
    // Whether entry `slot` alone, asked as FindSameFacts asks it, answers `permutation`, while
    // no store or clear came after `stores_then` and the caller proves `info`'s bindings
    // unchanged since it answered. A plain answer: the draw's hot path asks it per stage.
    bool AnswersAt(size_t slot, uint64_t stores_then, const Shader::Info& info,
                   uint64_t modules_generation, size_t permutation) {
        if (stores_then != stores || slot >= kEntries || !stored[slot]) {
            return false;
        }
        const std::optional<size_t> found =
            memos[slot].FindSameFactsAsPlanned(info, modules_generation);
        if (!found || *found != permutation) {
            return false;
        }
        last = slot;
        return true;
    }
    // AnswersAt by witnesses `copied` from entry `slot`: true only where AnswersAt would answer
    // by the memo's own word compare; false means ask AnswersAt.
    bool AnswersAtByCopy(size_t slot, uint64_t stores_then, const Shader::Info& info,
                         uint64_t modules_generation, const CopiedWitnesses& copied) {
        if (!copied.usable || stores_then != stores || slot >= kEntries || !stored[slot] ||
            !memos[slot].AnswersByCopy(info, modules_generation, copied)) {
            return false;
        }
        last = slot;
        return true;
    }
    // The witnesses of entry `slot` copied into `out`; false when they cannot be.
    bool CopyWitnessesAt(size_t slot, CopiedWitnesses& out) const {
        out.usable = false;
        return slot < kEntries && stored[slot] && memos[slot].CopyWitnesses(out);
    }
    void Store(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
               const Shader::Backend::Bindings& start, uint64_t modules_generation,
               bool guest_msaa_off, size_t permutation) {
        ++stores;
        // A store follows a find that no entry answered: these facts are in none of them.
        const size_t slot = oldest;
        oldest = (oldest + 1) % kEntries;
        memos[slot].Store(info, runtime_info, start, modules_generation, guest_msaa_off,
                          permutation);
        stored[slot] = true;
        permutations[slot] = permutation;
        last = slot;
    }
    void Clear() {
        ++stores;
        for (SpecializationMemo& memo : memos) {
            memo.Clear();
        }
        stored.fill(false);
    }
    uint64_t WordHits() const { return Sum(&SpecializationMemo::WordHits); }
    uint64_t DecodedHits() const { return Sum(&SpecializationMemo::DecodedHits); }

private:
    template <typename F, typename Wanted = bool (*)(size_t)>
    std::optional<size_t> FirstAnswer(F&& find, Wanted&& wanted = [](size_t) { return true; }) {
        for (size_t k = 0; k < kEntries; ++k) {
            const size_t i = (last + k) % kEntries;
            if (!stored[i] || !wanted(permutations[i])) {
                continue;
            }
            if (const std::optional<size_t> found = find(memos[i])) {
                last = i;
                return found;
            }
        }
        return std::nullopt;
    }
    uint64_t Sum(uint64_t (SpecializationMemo::*count)() const) const {
        uint64_t sum = 0;
        for (const SpecializationMemo& memo : memos) {
            sum += (memo.*count)();
        }
        return sum;
    }

    std::array<SpecializationMemo, kEntries> memos;
    std::array<bool, kEntries> stored{};
    std::array<size_t, kEntries> permutations{};
    size_t last = 0;
    size_t oldest = 0;
    uint64_t stores = 0;
};

} // namespace Vulkan
