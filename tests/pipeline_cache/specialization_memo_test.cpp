// The specialisation memo's answer without decoding: it compares the descriptor words its facts
// are read from, masked to the fact bits, and decodes only when those differ. Descriptors sit
// in every place a stage reads them from: a V# table in guest memory that the fetch shader
// loads through a user-data pointer, a table a walker copies into the flat buffer (a V#, a T#
// and an S#), and the user data itself (an S# word and an FMASK). Whatever a draw changes, the
// memo must answer exactly when the facts are the stored ones, and without decoding when only
// an address, a size or a table's place changed.
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "tests/pipeline_cache/program_memory_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization_memo.h"

namespace PipelineCacheTest {
namespace SpecializationMemoWordsTest {
namespace {

// s_load_dwordx4 s[8:11], s[2:3], 0; buffer_load_format_xyzw v[4:7], v0, s[8:11] idxen;
// s_setpc_b64 s[0:1]: one attribute whose V# is word 0 of the table at user data 2-3.
constexpr uint32_t kFetchCode[] = {0xC0840300, 0xE00C2000, 0x80020400, 0xBE802000};

constexpr uint64_t kFetchAt = 0x1000;
constexpr uint64_t kVertexTableAt = 0x2000; // and its moved copy 0x100 above
constexpr uint64_t kFlatTableAt = 0x3000;   // likewise
constexpr uint64_t kMoved = 0x100;
constexpr uint32_t kFlatTableWords = 16; // the V# (flat words 16-19), the T# (20-27), an S# (28-31)
constexpr uint32_t kFlatV = 16;
constexpr uint32_t kFlatT = 20;
constexpr uint32_t kFlatS = 28;
constexpr uint32_t kSamplerWord = 6;
constexpr uint32_t kFMaskAt = 8;

// V#: base, stride, records, selects x y z w, 32_32 float (formatted use), swizzled with
// index stride 2 and element size 1.
constexpr std::array<uint32_t, 4> kVertexSharp{0x00450000, 16u << 16, 64,
                                               4 | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 |
                                                   11u << 15};
constexpr std::array<uint32_t, 4> kBufferSharp{0x00460000, 0x12 | 8u << 16 | 1u << 31, 16,
                                               4 | 5u << 3 | 6u << 6 | 7u << 9 | 4u << 12 |
                                                   10u << 15 | 1u << 19 | 2u << 21};
// S#: de-gamma forced.
constexpr std::array<uint32_t, 4> kTableSamplerSharp{1u << 20, 0, 0, 0};
// T#: a 2D 8_8_8_8 unorm 16x16 image with levels 0-3 at 0x47000 × 256.
constexpr std::array<uint32_t, 8> kTextureSharp{0x470, 0x01 | 10u << 20, 15 | 15u << 14,
                                                4 | 5u << 3 | 6u << 6 | 7u << 9 | 3u << 16 |
                                                    9u << 28,
                                                0, 0, 0, 0};

class SpecializationMemoWords : public ProgramMemoryTest {
public:
    void SetUp() override {
        ProgramMemoryTest::SetUp();
        std::memcpy(Arena(kFetchAt), kFetchCode, sizeof(kFetchCode));
        for (const uint64_t at : {kVertexTableAt, kVertexTableAt + kMoved}) {
            std::memcpy(Arena(at), kVertexSharp.data(), sizeof(kVertexSharp));
        }
        for (const uint64_t at : {kFlatTableAt, kFlatTableAt + kMoved}) {
            std::memcpy(Arena(at), kBufferSharp.data(), sizeof(kBufferSharp));
            std::memcpy(Arena(at + 16), kTextureSharp.data(), sizeof(kTextureSharp));
            std::memcpy(Arena(at + 48), kTableSamplerSharp.data(), sizeof(kTableSamplerSharp));
        }
        Point(0, At(kFetchAt));
        Point(2, At(kVertexTableAt));
        Point(4, At(kFlatTableAt));
        user_data[kSamplerWord] = 1u << 15; // unnormalised coordinates
        // FMASK: at 0x48000 × 256, 16x16.
        user_data[kFMaskAt] = 0x480;
        user_data[kFMaskAt + 1] = 0x02;
        user_data[kFMaskAt + 2] = 15 | 15u << 14;

        info.hw_stage = Shader::HwStage::Vertex;
        info.sw_stage = Shader::SwStage::Vertex;
        info.pgm_base = At(0x800);
        info.has_fetch_shader = true;
        info.fetch_shader_register = 0;
        info.user_data = user_data;
        info.buffers.push_back({});
        info.buffers[0].is_formatted = 1;
        info.buffers[0].sharp_locations = {kFlatV, kFlatV + 1, kFlatV + 2, kFlatV + 3};
        info.buffers[0].location_mask = 0xF;
        info.images.push_back({});
        for (uint16_t i = 0; i < 8; ++i) {
            info.images[0].sharp_locations[i] = static_cast<uint16_t>(kFlatT + i);
        }
        info.images[0].location_mask = 0xFF;
        info.images[0].mip_mode = 1;
        info.samplers.push_back({});
        info.samplers[0].sharp_locations = {kSamplerWord, 0, 0, 0};
        info.samplers[0].location_mask = 0x1;
        info.samplers.push_back({});
        info.samplers[1].sharp_locations = {kFlatS, kFlatS + 1, kFlatS + 2, kFlatS + 3};
        info.samplers[1].location_mask = 0xF;
        info.fmask_locations.push_back(kFMaskAt);
        Refresh();
        memo.Store(info, runtime, {}, 1, false, 3);
    }

    void Point(uint32_t word, uint64_t address) {
        user_data[word] = static_cast<uint32_t>(address);
        user_data[word + 1] = static_cast<uint32_t>(address >> 32);
    }
    uint64_t Pointer(uint32_t word) const {
        return user_data[word] | uint64_t{user_data[word + 1]} << 32;
    }
    uint32_t* Guest(uint64_t address) const { return reinterpret_cast<uint32_t*>(address); }
    // What a walker does before a lookup: the user data, then the table it points to.
    void Refresh() {
        info.flat_buffer.assign(user_data.begin(), user_data.end());
        const uint32_t* table = Guest(Pointer(4));
        info.flat_buffer.insert(info.flat_buffer.end(), table, table + kFlatTableWords);
    }

    Shader::Info info;
    Shader::RuntimeInfo runtime{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
    std::array<uint32_t, 16> user_data{};
    Vulkan::SpecializationMemo memo;
};

enum class Answer { Words, Decoded, Miss };

struct Change {
    const char* name;
    // Changes the guest tables or the user data; undone by the fixture's copy.
    std::function<void(SpecializationMemoWords&)> apply;
    Answer answer;
};

uint32_t* VertexTable(SpecializationMemoWords& f) {
    return reinterpret_cast<uint32_t*>(f.Pointer(2));
}
uint32_t* FlatTable(SpecializationMemoWords& f) {
    return reinterpret_cast<uint32_t*>(f.Pointer(4));
}
// Moves a table to its copy, then changes word `word` of the copy by `apply`.
std::function<void(SpecializationMemoWords&)> Moved(uint32_t pointer, uint32_t word,
                                                    std::function<uint32_t(uint32_t)> apply) {
    return [=](SpecializationMemoWords& f) {
        f.Point(pointer, f.Pointer(pointer) + kMoved);
        uint32_t* table = reinterpret_cast<uint32_t*>(f.Pointer(pointer));
        table[word] = apply(table[word]);
    };
}
std::function<void(SpecializationMemoWords&)> InVertexTable(
    uint32_t word, std::function<uint32_t(uint32_t)> apply) {
    return [=](SpecializationMemoWords& f) { VertexTable(f)[word] = apply(VertexTable(f)[word]); };
}
std::function<void(SpecializationMemoWords&)> InFlatTable(
    uint32_t word, std::function<uint32_t(uint32_t)> apply) {
    return [=](SpecializationMemoWords& f) { FlatTable(f)[word] = apply(FlatTable(f)[word]); };
}
std::function<void(SpecializationMemoWords&)> InUserData(
    uint32_t word, std::function<uint32_t(uint32_t)> apply) {
    return [=](SpecializationMemoWords& f) { f.user_data[word] = apply(f.user_data[word]); };
}
std::function<uint32_t(uint32_t)> Set(uint32_t value) {
    return [=](uint32_t) { return value; };
}
std::function<uint32_t(uint32_t)> Xor(uint32_t bits) {
    return [=](uint32_t word) { return word ^ bits; };
}
std::function<uint32_t(uint32_t)> Field(uint32_t first, uint32_t count, uint32_t value) {
    const uint32_t mask = ((1u << count) - 1) << first;
    return [=](uint32_t word) { return (word & ~mask) | (value << first & mask); };
}

TEST_F(SpecializationMemoWords, AnswersByMaskedWordsExactlyWhenTheFactsAreTheStoredOnes) {
    constexpr uint32_t kT = 4; // the T# in the flat table
    const Change changes[] = {
        {"nothing", [](SpecializationMemoWords&) {}, Answer::Words},
        // The fetch shader's V#, read from guest memory through its table pointer.
        {"the vertex table moved, the same V#", Moved(2, 0, Xor(0)), Answer::Words},
        {"the vertex table moved, its V#'s number type changed", Moved(2, 3, Field(12, 3, 4)),
         Answer::Miss},
        {"the vertex table moved, its V#'s address changed", Moved(2, 0, Set(0x00990000)),
         Answer::Words},
        {"the vertex V#'s address high bits", InVertexTable(1, Xor(0xFF)), Answer::Words},
        {"the vertex V#'s stride (the vertex input's, no fact)", InVertexTable(1, Field(16, 14, 8)),
         Answer::Words},
        {"the vertex V#'s record count", InVertexTable(2, Set(3)), Answer::Words},
        {"the vertex V# emptied", InVertexTable(2, Set(0)), Answer::Miss},
        {"the vertex V#'s number format", InVertexTable(3, Field(12, 3, 4)), Answer::Miss},
        {"the vertex V#'s select of w", InVertexTable(3, Field(9, 3, 4)), Answer::Miss},
        // The V# and the T# in the table the walker copies.
        {"the flat table moved, the same descriptors", Moved(4, 0, Xor(0)), Answer::Words},
        {"the flat table moved, its T#'s number format changed", Moved(4, kT + 1, Field(26, 4, 9)),
         Answer::Miss},
        {"the flat table moved, its V#'s stride changed", Moved(4, 1, Field(16, 14, 12)),
         Answer::Miss},
        {"the flat table moved, its T#'s address changed", Moved(4, kT, Set(0x999)),
         Answer::Words},
        {"the buffer V#'s address", InFlatTable(0, Set(0x12345678)), Answer::Words},
        {"the buffer V#'s address high bits", InFlatTable(1, Field(0, 8, 0x34)), Answer::Words},
        {"the buffer V#'s record count", InFlatTable(2, Set(1000)), Answer::Words},
        {"the buffer V# emptied", InFlatTable(2, Set(0)), Answer::Miss},
        {"the buffer V#'s stride", InFlatTable(1, Field(16, 14, 4)), Answer::Miss},
        {"the buffer V#'s swizzle", InFlatTable(1, Xor(1u << 31)), Answer::Miss},
        {"the buffer V#'s data format", InFlatTable(3, Field(15, 4, 4)), Answer::Miss},
        {"the buffer V#'s number format", InFlatTable(3, Field(12, 3, 7)), Answer::Miss},
        {"the buffer V#'s select of x", InFlatTable(3, Field(0, 3, 5)), Answer::Miss},
        {"the buffer V#'s index stride", InFlatTable(3, Field(21, 2, 3)), Answer::Miss},
        {"the buffer V#'s type bits (no descriptor)", InFlatTable(3, Xor(1u << 30)),
         Answer::Miss},
        {"the T#'s address", InFlatTable(kT, Set(0x4711)), Answer::Words},
        {"the T#'s address high bits", InFlatTable(kT + 1, Field(0, 8, 0x22)), Answer::Words},
        {"the T#'s size", InFlatTable(kT + 2, Set(63 | 31u << 14)), Answer::Words},
        {"the T#'s pitch", InFlatTable(kT + 4, Set(0x1234)), Answer::Words},
        {"the T# without an address", [](SpecializationMemoWords& f) {
             FlatTable(f)[kT] = 0;
             FlatTable(f)[kT + 1] &= ~0xFFu;
         }, Answer::Miss},
        {"the T#'s data format", InFlatTable(kT + 1, Field(20, 6, 13)), Answer::Miss},
        {"the T#'s number format", InFlatTable(kT + 1, Field(26, 4, 4)), Answer::Miss},
        {"the T#'s type", InFlatTable(kT + 3, Field(28, 4, 8)), Answer::Miss},
        {"the T#'s last level", InFlatTable(kT + 3, Field(16, 4, 1)), Answer::Miss},
        {"the T#'s base level", InFlatTable(kT + 3, Field(12, 4, 1)), Answer::Miss},
        // The user data's own descriptors.
        {"the S#'s coordinates normalised", InUserData(kSamplerWord, Set(0)), Answer::Miss},
        {"the S#'s degamma", InUserData(kSamplerWord, Xor(1u << 20)), Answer::Miss},
        {"the S#'s filter bits", InUserData(kSamplerWord, Xor(0x7u << 24)), Answer::Words},
        {"the FMASK's address", InUserData(kFMaskAt, Set(0x777)), Answer::Words},
        {"the FMASK's address high bits", InUserData(kFMaskAt + 1, Set(0x05)), Answer::Words},
        {"the FMASK's width", InUserData(kFMaskAt + 2, Field(0, 14, 31)), Answer::Miss},
        {"the FMASK's height", InUserData(kFMaskAt + 2, Field(14, 14, 31)), Answer::Miss},
        {"the FMASK without an address", [](SpecializationMemoWords& f) {
             f.user_data[kFMaskAt] = 0;
             f.user_data[kFMaskAt + 1] = 0;
         }, Answer::Miss},
        // Fact bits whose words differ though the facts do not: decoded, then answered.
        {"the T#'s address moved into its high bits only", [](SpecializationMemoWords& f) {
             FlatTable(f)[kT] = 0;
             FlatTable(f)[kT + 1] |= 0x40;
         }, Answer::Decoded},
        {"the FMASK's address moved into its high bits only", [](SpecializationMemoWords& f) {
             f.user_data[kFMaskAt] = 0;
             f.user_data[kFMaskAt + 1] = 0x30;
         }, Answer::Decoded},
    };
    const std::array<uint32_t, 16> user_kept = user_data;
    // Both tables and their moved copies.
    constexpr size_t kTableBytes = 2 * kMoved;
    std::array<std::array<uint32_t, kTableBytes / 4>, 2> tables_kept;
    std::memcpy(tables_kept[0].data(), Arena(kVertexTableAt), kTableBytes);
    std::memcpy(tables_kept[1].data(), Arena(kFlatTableAt), kTableBytes);
    const auto restore = [&] {
        user_data = user_kept;
        std::memcpy(Arena(kVertexTableAt), tables_kept[0].data(), kTableBytes);
        std::memcpy(Arena(kFlatTableAt), tables_kept[1].data(), kTableBytes);
        Refresh();
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply(*this);
        Refresh();
        const uint64_t words = memo.WordHits();
        const uint64_t decoded = memo.DecodedHits();
        const std::optional<size_t> found = memo.FindSameFacts(info, 1);
        EXPECT_EQ(found.has_value(), change.answer != Answer::Miss);
        EXPECT_EQ(memo.WordHits() - words, change.answer == Answer::Words ? 1u : 0u);
        EXPECT_EQ(memo.DecodedHits() - decoded, change.answer == Answer::Decoded ? 1u : 0u);
        if (found) {
            EXPECT_EQ(*found, 3u);
        }
        if (change.answer == Answer::Decoded) {
            // The decoded words now prove the facts by themselves.
            EXPECT_TRUE(memo.FindSameFacts(info, 1).has_value());
            EXPECT_EQ(memo.WordHits() - words, 1u);
        }
        restore();
        EXPECT_TRUE(memo.FindSameFacts(info, 1).has_value());
    }
    // The memo of another module list answers nothing.
    EXPECT_FALSE(memo.FindSameFacts(info, 2).has_value());
}

// One program drawn with a few sets of facts by turns keeps each one's permutation: none of
// them is specialised again while they fit, and a set past the entries pushes out the oldest.
TEST_F(SpecializationMemoWords, AFewSetsOfFactsDrawnByTurnsEachKeepTheirPermutation) {
    // Facts 0..4: the buffer V#'s number format.
    const std::array<uint32_t, 16> user_kept = user_data;
    const auto facts = [&](uint32_t set) {
        user_data = user_kept;
        FlatTable(*this)[3] = Field(12, 3, set)(FlatTable(*this)[3]);
        Refresh();
    };
    Vulkan::SpecializationMemos memos;
    constexpr uint32_t kSets = Vulkan::SpecializationMemos::kEntries;
    for (uint32_t set = 0; set < kSets; ++set) {
        facts(set);
        EXPECT_FALSE(memos.FindSameFacts(info, 1).has_value());
        memos.Store(info, runtime, {}, 1, false, 10 + set);
    }
    for (int round = 0; round < 2; ++round) {
        for (uint32_t set = 0; set < kSets; ++set) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", facts " << set);
            facts(set);
            EXPECT_EQ(memos.FindSameFacts(info, 1), std::optional<size_t>{10 + set});
            EXPECT_EQ(memos.Find(info, runtime, {}, 1), std::optional<size_t>{10 + set});
        }
    }
    facts(kSets);
    EXPECT_FALSE(memos.Find(info, runtime, {}, 1).has_value());
    memos.Store(info, runtime, {}, 1, false, 10 + kSets);
    EXPECT_EQ(memos.FindSameFacts(info, 1), std::optional<size_t>{10 + kSets});
    facts(0);
    EXPECT_FALSE(memos.FindSameFacts(info, 1).has_value()) << "the oldest went";
    facts(1);
    EXPECT_EQ(memos.FindSameFacts(info, 1), std::optional<size_t>{11});
    // Another module list: none answers.
    EXPECT_FALSE(memos.FindSameFacts(info, 2).has_value());
    // The same facts under other runtime information chose another permutation: the lookup
    // that wants one of them is answered by its entry, not by the first with those facts.
    facts(2);
    memos.Store(info, runtime, {}, 1, false, 20);
    EXPECT_EQ(memos.FindSameFacts(info, 1, [](size_t p) { return p == 12; }),
              std::optional<size_t>{12});
    EXPECT_EQ(memos.FindSameFacts(info, 1, [](size_t p) { return p == 20; }),
              std::optional<size_t>{20});
    EXPECT_FALSE(memos.FindSameFacts(info, 1, [](size_t p) { return p == 13; }).has_value());
}

// Every bit of every descriptor word, flipped alone: the memo answers exactly when the facts
// read now are the stored ones (its masks miss no bit the facts read).
TEST_F(SpecializationMemoWords, EveryFlippedBitIsAnsweredAsTheFactsSay) {
    const std::optional<Shader::ParsedFetchShader> parse = Shader::ParseFetchShader(info);
    ASSERT_TRUE(parse.has_value());
    ASSERT_EQ(parse->attributes.size(), 1u);
    const auto facts = [&] {
        Shader::SpecializationFacts read;
        Shader::ReadSpecializationFacts(
            info, {parse->attributes.data(), parse->attributes.size()}, false, read);
        return read;
    };
    const Shader::SpecializationFacts stored = facts();
    struct Words {
        const char* name;
        uint32_t* words;
        uint32_t count;
    };
    // User data 0-1 hold the fetch shader's address, 4-5 the walker's table pointer.
    const Words places[] = {
        {"vertex table pointer", user_data.data() + 2, 2},
        {"user data", user_data.data() + 6, 10},
        {"vertex table", VertexTable(*this), 4},
        {"flat table", FlatTable(*this), kFlatTableWords},
    };
    uint64_t word_hits = 0;
    for (const Words& place : places) {
        for (uint32_t word = 0; word < place.count; ++word) {
            const uint32_t kept = place.words[word];
            for (uint32_t bit = 0; bit < 32; ++bit) {
                place.words[word] = kept ^ (1u << bit);
                Refresh();
                const uint64_t words = memo.WordHits();
                const bool same = facts() == stored;
                EXPECT_EQ(memo.FindSameFacts(info, 1).has_value(), same)
                    << place.name << " word " << word << " bit " << bit;
                word_hits += memo.WordHits() - words;
            }
            place.words[word] = kept;
        }
    }
    Refresh();
    EXPECT_TRUE(memo.FindSameFacts(info, 1).has_value());
    // Most flips touch no fact bit and need no decoding.
    EXPECT_GT(word_hits, 400u);
}

// A stage without a fetch shader, its V# in the user data and its T# in a table the walker
// copies: a repeated lookup proves its facts by witness words copied beside its repeat proof.
// The copy must answer only where the memo itself would, and never once the memo planned
// other words, stored other facts or serves another module list or program address.
class CopiedWitnessWords : public ProgramMemoryTest {
public:
    static constexpr uint32_t kUserV = 0;
    static constexpr uint32_t kOtherV = 8; // a second V# of another stride
    static constexpr uint32_t kTable = 4;

    void SetUp() override {
        ProgramMemoryTest::SetUp();
        std::memcpy(Arena(kFlatTableAt), kTextureSharp.data(), sizeof(kTextureSharp));
        Reset();
    }
    void Reset() {
        user_data = {};
        std::copy(kBufferSharp.begin(), kBufferSharp.end(), user_data.begin() + kUserV);
        std::copy(kBufferSharp.begin(), kBufferSharp.end(), user_data.begin() + kOtherV);
        user_data[kOtherV + 1] = Field(16, 14, 32)(user_data[kOtherV + 1]);
        user_data[kTable] = static_cast<uint32_t>(At(kFlatTableAt));
        user_data[kTable + 1] = static_cast<uint32_t>(At(kFlatTableAt) >> 32);
        user_data[kSamplerWord] = 1u << 15;
        info = {};
        info.hw_stage = Shader::HwStage::Pixel;
        info.sw_stage = Shader::SwStage::Fragment;
        info.pgm_base = At(0x800);
        info.user_data = user_data;
        info.buffers.push_back({});
        info.buffers[0].sharp_locations = {kUserV, kUserV + 1, kUserV + 2, kUserV + 3};
        info.buffers[0].location_mask = 0xF;
        info.images.push_back({});
        for (uint16_t i = 0; i < 8; ++i) {
            info.images[0].sharp_locations[i] = static_cast<uint16_t>(16 + i);
        }
        info.images[0].location_mask = 0xFF;
        info.samplers.push_back({});
        info.samplers[0].sharp_locations = {kSamplerWord, 0, 0, 0};
        info.samplers[0].location_mask = 0x1;
        Refresh();
    }
    void Refresh() {
        info.flat_buffer.assign(user_data.begin(), user_data.end());
        const uint32_t* table = reinterpret_cast<const uint32_t*>(At(kFlatTableAt));
        info.flat_buffer.insert(info.flat_buffer.end(), table, table + 8);
    }
    // The facts as they are now, stored, and the stored entry's words copied.
    struct StoredCopy {
        std::unique_ptr<Vulkan::SpecializationMemos> memos =
            std::make_unique<Vulkan::SpecializationMemos>();
        size_t slot = 0;
        uint64_t stores = 0;
        Vulkan::CopiedWitnesses copied;
        bool copied_ok = false;
    };
    StoredCopy StoreAndCopy() {
        StoredCopy stored;
        stored.memos->Store(info, runtime, {}, 1, false, 3);
        stored.slot = stored.memos->LastAnswered();
        stored.stores = stored.memos->Stores();
        stored.copied_ok = stored.memos->CopyWitnessesAt(stored.slot, stored.copied);
        return stored;
    }

    Shader::Info info;
    Shader::RuntimeInfo runtime{Shader::SwStage::Fragment, Shader::HwStage::Pixel};
    std::array<uint32_t, 16> user_data{};
};

TEST_F(CopiedWitnessWords, AnswerOnlyWhereTheMemoWouldForTheFactsItPlanned) {
    using Memos = Vulkan::SpecializationMemos;
    struct Row {
        const char* name;
        std::function<void(CopiedWitnessWords&, Memos&)> apply;
        uint64_t generation;
        bool answers;
    };
    const Row rows[] = {
        {"nothing", [](CopiedWitnessWords&, Memos&) {}, 1, true},
        {"the V#'s address", [](CopiedWitnessWords& f, Memos&) { f.user_data[kUserV] = 0x777; },
         1, true},
        {"the V#'s stride", [](CopiedWitnessWords& f, Memos&) {
             f.user_data[kUserV + 1] = Field(16, 14, 4)(f.user_data[kUserV + 1]);
         }, 1, false},
        {"the V# emptied", [](CopiedWitnessWords& f, Memos&) { f.user_data[kUserV + 2] = 0; },
         1, false},
        {"the T#'s address", [](CopiedWitnessWords& f, Memos&) {
             reinterpret_cast<uint32_t*>(f.At(kFlatTableAt))[0] = 0x999;
         }, 1, true},
        {"the T#'s number format", [](CopiedWitnessWords& f, Memos&) {
             uint32_t& word = reinterpret_cast<uint32_t*>(f.At(kFlatTableAt))[1];
             word = Field(26, 4, 4)(word);
         }, 1, false},
        {"the S#'s coordinates normalised",
         [](CopiedWitnessWords& f, Memos&) { f.user_data[kSamplerWord] = 0; }, 1, false},
        {"another module list", [](CopiedWitnessWords&, Memos&) {}, 2, false},
        {"the program at another address",
         [](CopiedWitnessWords& f, Memos&) { f.info.pgm_base += 0x100; }, 1, false},
        {"other facts stored since", [](CopiedWitnessWords& f, Memos& memos) {
             f.info.pgm_base += 0x100;
             f.Refresh();
             memos.Store(f.info, f.runtime, {}, 1, false, 4);
             f.info.pgm_base -= 0x100;
         }, 1, false},
        // The copied words still read as before, but the facts are now read from the other V#.
        {"the buffer's binding moved, planned again by the memo",
         [](CopiedWitnessWords& f, Memos& memos) {
             f.info.buffers[0].sharp_locations = {kOtherV, kOtherV + 1, kOtherV + 2,
                                                  kOtherV + 3};
             f.Refresh();
             EXPECT_FALSE(memos.FindSameFacts(f.info, 1).has_value());
         }, 1, false},
    };
    const std::array<uint32_t, 8> table_kept = kTextureSharp;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        std::memcpy(Arena(kFlatTableAt), table_kept.data(), sizeof(table_kept));
        Refresh();
        StoredCopy stored = StoreAndCopy();
        ASSERT_TRUE(stored.copied_ok);
        Memos& memos = *stored.memos;
        row.apply(*this, memos);
        Refresh();
        const uint64_t words = memos.WordHits();
        const bool answers = memos.AnswersAtByCopy(stored.slot, stored.stores, info,
                                                   row.generation, stored.copied);
        EXPECT_EQ(answers, row.answers);
        EXPECT_EQ(memos.WordHits() - words, answers ? 1u : 0u);
        // The copy answers only what the memo itself answers.
        if (answers) {
            EXPECT_TRUE(memos.AnswersAt(stored.slot, stored.stores, info, row.generation, 3));
        }
    }
}

// One V# bound twice, as a formatted buffer first: the copy compares one word for both
// bindings, so it must hold the bits either binding reads and both presence tests.
TEST_F(CopiedWitnessWords, AVSharpBoundTwiceKeepsTheFactsOfBothBindings) {
    struct Row {
        const char* name;
        uint32_t word;
        std::function<uint32_t(uint32_t)> change;
        bool answers;
    };
    const Row rows[] = {
        {"the address", kUserV, Set(0x777), true},
        {"the data format only the formatted binding reads", kUserV + 3, Field(15, 4, 9), false},
        {"the number format only the formatted binding reads", kUserV + 3, Field(12, 3, 2),
         false},
        {"the stride both read", kUserV + 1, Field(16, 14, 4), false},
        {"the V# emptied", kUserV + 2, Set(0), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        info.buffers.push_back(info.buffers[0]);
        info.buffers[0].is_formatted = 1;
        const StoredCopy stored = StoreAndCopy();
        ASSERT_TRUE(stored.copied_ok);
        user_data[row.word] = row.change(user_data[row.word]);
        Refresh();
        EXPECT_EQ(stored.memos->AnswersAtByCopy(stored.slot, stored.stores, info, 1,
                                                stored.copied),
                  row.answers);
        EXPECT_EQ(stored.memos->AnswersAt(stored.slot, stored.stores, info, 1, 3), row.answers);
    }
}

// A stage whose V# is read through its fetch shader is not proved by copied words.
TEST_F(SpecializationMemoWords, WitnessesOfAFetchedSharpAreNotCopied) {
    Vulkan::SpecializationMemos memos;
    memos.Store(info, runtime, {}, 1, false, 3);
    Vulkan::CopiedWitnesses copied;
    EXPECT_FALSE(memos.CopyWitnessesAt(memos.LastAnswered(), copied));
    EXPECT_FALSE(memos.AnswersAtByCopy(memos.LastAnswered(), memos.Stores(), info, 1, copied));
}

} // namespace
} // namespace SpecializationMemoWordsTest
} // namespace PipelineCacheTest
