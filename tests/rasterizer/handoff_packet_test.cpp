// The draw pipe's packets written and read back: the offsets of each part, the padding of stage
// entries, the parts only some kinds carry, the register blocks applied to the mirror, the
// operation packet, and the stops for more than six stages or a length that does not add up.
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff.h"

namespace {

using Vulkan::ConstantUpload;
using Vulkan::DrawPipeContents;
using Vulkan::DrawPipePacketKind;
using Vulkan::DrawPipePacketView;
using Vulkan::DrawPipeStage;
using Regs = AmdGpu::Liverpool::Regs;

// Copies the bytes, as an offset into a byte vector need not suit a direct 32-bit read. The offset
// is in bytes and is not checked against the size.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

// The 64-bit counterpart, used for pointers, addresses and the ring position.
uint64_t QwordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + offset, 8);
    return word;
}

// Remembers what executing a packet handed over; the mirror is its own.
class RecordingTarget final : public Vulkan::DrawPacketTarget {
public:
    // The fill pattern differs from what the tests put in their live registers, so a word the
    // packet did not touch can be told from one it wrote.
    RecordingTarget() : mirror(std::make_unique<Regs>()) { mirror->reg_array.fill(0xEEEEEEEE); }

    void RunOperation(AmdGpu::InOrderOperation operation,
                      std::span<const uint8_t> arguments) override {
        // The arguments are copied out of the span, so the record does not depend on the packet's
        // memory.
        operations.push_back({operation, {arguments.begin(), arguments.end()}});
    }
    Regs& Mirror() override { return *mirror; }
    // Running a packet installs its stages and later installs an empty list. Each call's count is
    // noted, but an empty list does not replace `installed`, so the tests can still look at the
    // stages after the run.
    void InstallStages(std::span<const DrawPipeStage> stages) override {
        installs.push_back(stages.size());
        if (!stages.empty()) {
            installed.assign(stages.begin(), stages.end());
        }
    }
    // Stays null when no register copy is handed over, which is how the tests tell a packet
    // without verification.
    void VerifyPacket(const DrawPipePacketView& packet) override {
        verified = packet.register_copy;
    }
    void Record(const DrawPipePacketView& packet) override {
        recorded.push_back(packet);
        // Taken at this moment to show that the hints reached the mirror before the record, not
        // merely by the end of the run.
        hints_at_record = mirror->color_hints;
    }
    void NoteRingUse(uint64_t position) override { ring_notes.push_back(position); }

    struct Operation {
        AmdGpu::InOrderOperation function;
        std::vector<uint8_t> arguments;
    };
    std::unique_ptr<Regs> mirror;
    std::vector<Operation> operations;
    std::vector<size_t> installs;
    std::vector<DrawPipeStage> installed;
    std::vector<DrawPipePacketView> recorded;
    std::array<uint32_t, 8> hints_at_record{};
    std::vector<uint64_t> ring_notes;
    const uint32_t* verified = nullptr;
};

// A live register file whose word r is r, with hints.
std::unique_ptr<Regs> NumberedRegisters() {
    // With each word equal to its own number, a block copied from or to the wrong place shows up
    // as a wrong value. The hints get values of their own so that they can be found in the packet
    // head.
    auto regs = std::make_unique<Regs>();
    std::iota(regs->reg_array.begin(), regs->reg_array.end(), 0u);
    for (uint32_t i = 0; i < 8; ++i) {
        regs->color_hints[i] = 0x100 + i;
    }
    regs->depth_hint = 0x77;
    return regs;
}

// Sizes of one stage's parts. Its entry takes 32 bytes, 24 per upload, then four per user-data and
// flat word rounded up to 8: one user word and two uploads give 32 + 48 + 8 = 88.
struct StageShape {
    uint32_t user_data;
    uint32_t flat;
    uint32_t uploads;
};

// One packet shape with its expected offsets in bytes. A packet is an 88-byte head, the block list
// (two bytes each, rounded up to 8), 128 bytes per block, the stages, then 320 bytes for a
// dispatch, 24 for indirect arguments and 0x34000 for the register copy, where the packet carries
// them.
struct LayoutRow {
    const char* name;
    DrawPipePacketKind kind;
    std::vector<uint16_t> blocks;
    std::vector<StageShape> stages;
    bool verify;
    // Where the first stage entry starts and where the part after the stages starts.
    size_t first_stage;
    // Equal to `total` when nothing follows the stages. The test reads it for the dispatch kinds,
    // whose block starts here.
    size_t after_stages;
    size_t total;
};

class PacketLayoutTest : public ::testing::TestWithParam<LayoutRow> {};

// Checks the written bytes against literal offsets first and then runs the packet. The round trip
// alone would still pass if writer and reader changed their layout together.
TEST_P(PacketLayoutTest, WritesEachPartAtItsOffsetAndReadsItBack) {
    const LayoutRow& row = GetParam();
    const auto live = NumberedRegisters();
    // The vectors get their full size up front because the stages refer to their elements; growing
    // them later would move what the stages point to.
    std::vector<Shader::Info> infos(row.stages.size());
    std::vector<std::vector<uint32_t>> user_data(row.stages.size());
    std::vector<std::vector<uint32_t>> flat(row.stages.size());
    std::vector<std::vector<ConstantUpload>> uploads(row.stages.size());
    std::vector<DrawPipeStage> stages;
    for (size_t i = 0; i < row.stages.size(); ++i) {
        const StageShape& shape = row.stages[i];
        for (uint32_t w = 0; w < shape.user_data; ++w) {
            // The values carry stage and word: word 2 of stage 1 is 0xA102 as user data and 0xB102
            // as flat data. Parts swapped between stages or between the two lists cannot compare
            // equal.
            user_data[i].push_back(0xA000 + 0x100 * uint32_t(i) + w);
        }
        for (uint32_t w = 0; w < shape.flat; ++w) {
            flat[i].push_back(0xB000 + 0x100 * uint32_t(i) + w);
        }
        for (uint32_t u = 0; u < shape.uploads; ++u) {
            // Lengths and addresses differ per upload, so the comparison after the run also proves
            // their order.
            uploads[i].push_back({u, 64 * (u + 1), 256 * u, 0x10000 + u});
        }
        stages.push_back({&infos[i], 0x4000'0000ull * (i + 1), user_data[i], flat[i],
                          uploads[i]});
    }
    // Byte i holds i + 1, cut to eight bits, so the first and last byte show whether the block is
    // placed right and complete.
    const std::array<uint8_t, Vulkan::kPipeDispatchBlockBytes> dispatch = [] {
        std::array<uint8_t, Vulkan::kPipeDispatchBlockBytes> block{};
        std::iota(block.begin(), block.end(), uint8_t{1});
        return block;
    }();
    const Vulkan::DrawPipeIndirect indirect{0x5000, 0x6000, 20, 7};
    int pipeline_object = 0;
    // The dispatch block and the indirect arguments are supplied for every row, whatever its kind.
    // The expected totals then prove that the writer leaves them out of the kinds that do not
    // carry them.
    const DrawPipeContents contents{
        .kind = row.kind,
        .pipeline = &pipeline_object,
        .prepared = nullptr,
        .index_offset = 12,
        .indexed = true,
        .registers_reset = false,
        .blocks = row.blocks,
        .registers = live.get(),
        .stages = stages,
        .ring_position = 0x12340,
        .dispatch_block = dispatch.data(),
        .indirect = &indirect,
        .verify = row.verify,
    };
    const uint32_t bytes = Vulkan::DrawPipePacketBytes(contents);
    EXPECT_EQ(bytes, row.total);
    // The extra 64 bytes hold a marker. Writing past the computed size changes the first of them
    // and fails the check below, while a small overrun still lands inside the vector.
    std::vector<uint8_t> payload(bytes + 64, 0xCD);
    EXPECT_EQ(Vulkan::WriteDrawPipePacket(payload.data(), contents), bytes);
    EXPECT_EQ(payload[bytes], 0xCD) << "written past the reserved payload";

    // The head by byte offset: kind at 0, pipeline at 8, index offset at 24, indexed flag at 28,
    // block count at 30, stage count at 32, verify flag at 36, eight colour hints from 40, depth
    // hint at 72 and ring position at 80.
    EXPECT_EQ(WordAt(payload, 0), static_cast<uint32_t>(row.kind));
    EXPECT_EQ(QwordAt(payload, 8), reinterpret_cast<uint64_t>(&pipeline_object));
    EXPECT_EQ(WordAt(payload, 24), 12u);
    EXPECT_EQ(payload[28], 1);
    // The block count has 16 bits and is put together from its two bytes, low byte first.
    EXPECT_EQ(payload[30] | (payload[31] << 8), row.blocks.size());
    EXPECT_EQ(WordAt(payload, 32), row.stages.size());
    EXPECT_EQ(WordAt(payload, 36), row.verify ? 1u : 0u);
    EXPECT_EQ(WordAt(payload, 40), 0x100u);
    EXPECT_EQ(WordAt(payload, 68), 0x107u);
    EXPECT_EQ(WordAt(payload, 72), 0x77u);
    EXPECT_EQ(QwordAt(payload, 80), 0x12340u);
    if (!row.blocks.empty()) {
        // The list of block numbers is padded to a multiple of 8 before the register words start.
        // Three blocks need 6 bytes, padded to 8, so the words start at 96; five need 10, padded
        // to 16, so they start at 104.
        const size_t words_at = 88 + ((2 * row.blocks.size() + 7) & ~size_t{7});
        for (size_t b = 0; b < row.blocks.size(); ++b) {
            EXPECT_EQ(payload[88 + 2 * b] | (payload[89 + 2 * b] << 8), row.blocks[b]);
            // Block n holds registers 32n to 32n + 31, and a register's value is its number. Block
            // 40 must therefore begin with 1280 and end, 124 bytes on, with 1311.
            EXPECT_EQ(WordAt(payload, words_at + 128 * b), 32u * row.blocks[b]);
            EXPECT_EQ(WordAt(payload, words_at + 128 * b + 124), 32u * row.blocks[b] + 31);
        }
    }
    if (!row.stages.empty()) {
        // A stage entry opens with the stage pointer and the base address, then the counts of
        // user-data words, flat words and uploads, and a zero word that completes the 32 bytes.
        EXPECT_EQ(QwordAt(payload, row.first_stage), reinterpret_cast<uint64_t>(&infos[0]));
        EXPECT_EQ(QwordAt(payload, row.first_stage + 8), 0x4000'0000u);
        EXPECT_EQ(WordAt(payload, row.first_stage + 16), row.stages[0].user_data);
        EXPECT_EQ(WordAt(payload, row.first_stage + 20), row.stages[0].flat);
        EXPECT_EQ(WordAt(payload, row.first_stage + 24), row.stages[0].uploads);
        EXPECT_EQ(WordAt(payload, row.first_stage + 28), 0u);
    }
    if (row.kind == DrawPipePacketKind::Dispatch ||
        row.kind == DrawPipePacketKind::DispatchIndirect) {
        EXPECT_EQ(payload[row.after_stages], 1);
        // Byte 319 is the last of the block; 320 cut to eight bits is 64.
        EXPECT_EQ(payload[row.after_stages + 319], uint8_t(320));
    }

    RecordingTarget target;
    // The length passed is the packet's own, not the vector's, which includes the marker bytes. A
    // length that does not match the parts stops the run.
    Vulkan::RunDrawPacket(payload.data(), bytes, target);
    ASSERT_EQ(target.recorded.size(), 1u);
    const DrawPipePacketView& view = target.recorded[0];
    EXPECT_EQ(view.head.pipeline, &pipeline_object);
    EXPECT_EQ(view.head.index_offset, 12u);
    ASSERT_EQ(target.installed.size(), row.stages.size());
    for (size_t i = 0; i < row.stages.size(); ++i) {
        const DrawPipeStage& got = target.installed[i];
        EXPECT_EQ(got.stage, &infos[i]);
        EXPECT_EQ(got.base_address, 0x4000'0000ull * (i + 1));
        EXPECT_EQ(std::vector<uint32_t>(got.user_data.begin(), got.user_data.end()),
                  user_data[i]);
        EXPECT_EQ(std::vector<uint32_t>(got.flat_user_data.begin(), got.flat_user_data.end()),
                  flat[i]);
        ASSERT_EQ(got.uploads.size(), uploads[i].size());
        for (size_t u = 0; u < uploads[i].size(); ++u) {
            EXPECT_EQ(got.uploads[u].length, uploads[i][u].length);
            EXPECT_EQ(got.uploads[u].guest_address, uploads[i][u].guest_address);
        }
    }
    // Installed for the record, cleared after it.
    EXPECT_EQ(target.installs.back(), 0u);
    // Word 5 of each listed block must have reached the mirror, such as register 1285 for block
    // 40.
    for (const uint16_t block : row.blocks) {
        EXPECT_EQ(target.mirror->reg_array[32 * block + 5], 32u * block + 5);
    }
    // No row lists block 1000, and these packets ask for no reset, so its first word must still
    // hold the fill pattern.
    EXPECT_EQ(target.mirror->reg_array[32 * 1000], 0xEEEEEEEEu) << "an unlisted block changed";
    EXPECT_EQ(target.hints_at_record[3], 0x103u);
    EXPECT_EQ(target.mirror->depth_hint, 0x77u);
    // Comparing the whole vector also proves that the ring position is noted exactly once per
    // packet.
    EXPECT_EQ(target.ring_notes, std::vector<uint64_t>{0x12340});
    if (row.kind == DrawPipePacketKind::DrawIndirect ||
        row.kind == DrawPipePacketKind::DispatchIndirect) {
        EXPECT_EQ(view.indirect.address, 0x5000u);
        EXPECT_EQ(view.indirect.stride, 20u);
    }
    if (row.verify) {
        ASSERT_NE(target.verified, nullptr);
        // The copy is indexed by register number, as the live file is, so any word can be checked
        // against its own index.
        EXPECT_EQ(target.verified[0x1234], 0x1234u);
    } else {
        EXPECT_EQ(target.verified, nullptr);
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits. Block 1663 in the second row is the last one: 1664 blocks of 32 words, four bytes each,
// make the 0x34000 bytes of the register copy.
INSTANTIATE_TEST_SUITE_P(
    Rows, PacketLayoutTest,
    ::testing::Values(
        LayoutRow{"NoBlocksStagesAt88", DrawPipePacketKind::Draw, {}, {{2, 2, 0}}, false, 88,
                  88 + 32 + 16, 88 + 32 + 16},
        LayoutRow{"ThreeBlocksListOf8BlocksFrom96", DrawPipePacketKind::Draw, {3, 40, 1663},
                  {{2, 2, 0}}, false, 96 + 384, 96 + 384 + 48, 96 + 384 + 48},
        LayoutRow{"FourBlocksListOf8", DrawPipePacketKind::Draw, {0, 1, 2, 3}, {}, false,
                  96 + 512, 96 + 512, 96 + 512},
        LayoutRow{"FiveBlocksListOf16", DrawPipePacketKind::Draw, {0, 1, 2, 3, 4}, {}, false,
                  104 + 640, 104 + 640, 104 + 640},
        // 12 + 16 bytes of data round up to 32: 4 bytes of padding.
        LayoutRow{"ThreeAndFourWordsPadFour", DrawPipePacketKind::Draw, {}, {{3, 4, 0}}, false,
                  88, 88 + 32 + 32, 88 + 32 + 32},
        LayoutRow{"FourAndFourWordsPadNothing", DrawPipePacketKind::Draw, {}, {{4, 4, 0}},
                  false, 88, 88 + 32 + 32, 88 + 32 + 32},
        LayoutRow{"UploadsBeforeUserData", DrawPipePacketKind::Draw, {},
                  {{1, 0, 2}, {0, 3, 1}}, false, 88, 88 + (32 + 48 + 8) + (32 + 24 + 16),
                  88 + (32 + 48 + 8) + (32 + 24 + 16)},
        LayoutRow{"SixStages", DrawPipePacketKind::Draw, {},
                  {{1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}}, false, 88,
                  88 + 6 * 40, 88 + 6 * 40},
        LayoutRow{"DispatchCarriesItsBlock", DrawPipePacketKind::Dispatch, {}, {{0, 0, 0}},
                  false, 88, 120, 120 + 320},
        LayoutRow{"IndirectDrawCarriesItsArguments", DrawPipePacketKind::DrawIndirect, {},
                  {{0, 0, 0}}, false, 88, 120, 120 + 24},
        LayoutRow{"IndirectDispatchCarriesBoth", DrawPipePacketKind::DispatchIndirect, {},
                  {{0, 0, 0}}, false, 88, 120, 120 + 320 + 24},
        LayoutRow{"FilterOnlyHasNoStages", DrawPipePacketKind::FilterOnly, {7}, {}, false, 224,
                  224, 224},
        LayoutRow{"VerifyEndsWithTheRegisterFile", DrawPipePacketKind::Draw, {}, {}, true, 88,
                  88, 88 + 0x34000}),
    [](const ::testing::TestParamInfo<LayoutRow>& row) { return row.param.name; });

// Only block 2, registers 64 to 95, travels in the packet. Words 0 and 1000 must show the power-on
// values, while word 64 shows the live one; a reset applied after the blocks would have wiped it.
TEST(PacketTest, ARegistersResetPutsTheMirrorAtPowerOnBeforeTheBlocks) {
    const auto live = NumberedRegisters();
    const std::array<uint16_t, 1> blocks{2};
    DrawPipeContents contents{.kind = DrawPipePacketKind::Draw,
                              .registers_reset = true,
                              .blocks = blocks,
                              .registers = live.get()};
    std::vector<uint8_t> payload(Vulkan::DrawPipePacketBytes(contents));
    Vulkan::WriteDrawPipePacket(payload.data(), contents);
    RecordingTarget target;
    Vulkan::RunDrawPacket(payload.data(), uint32_t(payload.size()), target);
    // The expected values come from Reset itself, so the test does not repeat the power-on table.
    auto power_on = std::make_unique<Regs>();
    power_on->Reset();
    EXPECT_EQ(target.mirror->reg_array[0], power_on->reg_array[0]);
    EXPECT_EQ(target.mirror->reg_array[1000], power_on->reg_array[1000]);
    EXPECT_EQ(target.mirror->reg_array[64], 64u);
}

// The mirror's serial moves only when the packet's blocks may hold a write the live file's
// serial counts (or the packet cannot tell), so steps on the draw-record thread can skip as on
// the command processor's.
TEST(PacketTest, TheMirrorSerialMovesOnlyWithTheLiveFilesOrWhatItCannotTell) {
    using enum AmdGpu::PM4ItOpcode;
    auto live = NumberedRegisters();
    const std::array<uint16_t, 2> blocks{2, 0x2C0 / 32};
    // `change` edits the live file before the packet is written, and `bumps` says whether running
    // that packet must move the mirror's serial.
    struct Step {
        const char* name;
        std::function<void(std::unique_ptr<Regs>&)> change;
        bool reset = false;
        bool without_file = false;
        bool bumps = true;
    };
    // Sends the write through the state-packet path instead of storing into the array. The body is
    // a register offset followed by values, so {0x0C, 1, 2} writes 1 at 0x0C and 2 at 0x0D. The
    // hash is a required output that the test ignores.
    const auto apply = [](Regs& regs, std::vector<uint32_t> body) {
        std::vector<uint32_t> p{AmdGpu::PM4Type3Header::Make(
                                    IT_SET_SH_REG, static_cast<uint32_t>(body.size()))
                                    .raw};
        p.insert(p.end(), body.begin(), body.end());
        uint64_t hash = 0;
        regs.ApplyStatePacket(p.data(), hash, nullptr);
    };
    // The order matters, as each step is judged against the mirror the previous one left. Writing
    // nothing is quiet only because the first packet already brought the serials together. A
    // packet without a register file moves the serial both times, since it has nothing to compare.
    const std::vector<Step> steps{
        {"the first packet", [](auto&) {}},
        {"nothing written", [](auto&) {}, false, false, false},
        {"user data only", [&](auto& r) { apply(*r, {0x0C, 1, 2}); }, false, false, false},
        {"a context register", [](auto& r) { (*r)[0xA000 + 5] = 9; }},
        {"user data again", [&](auto& r) { apply(*r, {0x4C, 3}); }, false, false, false},
        {"registers reset", [](auto&) {}, true},
        {"a hint set directly", [](auto& r) { r->color_hints[3] = 0x555; }},
        {"a copied file of the same words", [](auto& r) { r = std::make_unique<Regs>(*r); }},
        {"no register file", [](auto&) {}, false, true},
        {"no register file again", [](auto&) {}, false, true},
    };
    // One target serves all steps, because the mirror has to remember the previous packet.
    RecordingTarget target;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(live);
        // Without a register file the block list is empty too, as there are no words to copy for a
        // block.
        const DrawPipeContents contents{.kind = DrawPipePacketKind::Draw,
                                        .registers_reset = step.reset,
                                        .blocks = step.without_file
                                                      ? std::span<const uint16_t>{}
                                                      : std::span<const uint16_t>(blocks),
                                        .registers = step.without_file ? nullptr : live.get()};
        std::vector<uint8_t> payload(Vulkan::DrawPipePacketBytes(contents));
        Vulkan::WriteDrawPipePacket(payload.data(), contents);
        // Only movement is tested, not the size of the step, so the serial may advance by any
        // amount.
        const uint64_t before = target.mirror->serial.value;
        Vulkan::RunDrawPacket(payload.data(), uint32_t(payload.size()), target);
        EXPECT_EQ(target.mirror->serial.value != before, step.bumps);
    }
}

// Never run here: RecordingTarget notes the function without calling it, so its address is all the
// test needs.
void AddArguments(AmdGpu::RasterizerInterface&, std::span<const uint8_t>) {}

// The lengths cover no arguments, padding and an exact fit. After a 16-byte head the arguments are
// rounded up to 8, so 0, 5, 8 and 13 bytes reserve 16, 24, 24 and 32.
TEST(PacketTest, AnOperationPacketCarriesItsFunctionAndArgumentsByteForByte) {
    for (const size_t length : {size_t{0}, size_t{5}, size_t{8}, size_t{13}}) {
        std::vector<uint8_t> arguments(length);
        std::iota(arguments.begin(), arguments.end(), uint8_t{40});
        const uint32_t reserved = Vulkan::OperationPacketBytes(length);
        EXPECT_EQ(reserved, 16 + ((length + 7) & ~size_t{7})) << length;
        std::vector<uint8_t> payload(reserved);
        const uint32_t written = Vulkan::WriteOperationPacket(payload.data(), AddArguments,
                                                              arguments);
        EXPECT_EQ(WordAt(payload, 0), 1u);
        // The head keeps the exact length, not the padded one, so a 5-byte argument list comes
        // back without its three bytes of padding.
        EXPECT_EQ(WordAt(payload, 4), length);
        RecordingTarget target;
        Vulkan::RunDrawPacket(payload.data(), written, target);
        ASSERT_EQ(target.operations.size(), 1u);
        EXPECT_EQ(target.operations[0].function, &AddArguments);
        EXPECT_EQ(target.operations[0].arguments, arguments);
        // An operation packet must take its own path, with no draw recorded and no ring position
        // noted.
        EXPECT_TRUE(target.recorded.empty());
        EXPECT_TRUE(target.ring_notes.empty());
    }
}

// Builds a packet of `count` empty stages. The infos belong to the caller because the packet
// carries pointers to them.
std::vector<uint8_t> PacketWithStages(uint32_t count, std::vector<Shader::Info>& infos) {
    infos.resize(count);
    std::vector<DrawPipeStage> stages;
    for (Shader::Info& info : infos) {
        stages.push_back({&info, 0, {}, {}, {}});
    }
    // Written with six, then the count raised as a damaged packet would carry it.
    const size_t written = std::min<size_t>(count, Vulkan::kMaxPipeStages);
    DrawPipeContents contents{.stages = std::span(stages).first(written)};
    // Each stage beyond the limit gets the 32 bytes an empty entry takes. Seven stages thus give
    // 88 + 7 * 32 = 312 bytes, a length that fits its count, so the stage limit is the check under
    // test and not the length.
    std::vector<uint8_t> payload(Vulkan::DrawPipePacketBytes(contents) + 32 * (count - written));
    Vulkan::WriteDrawPipePacket(payload.data(), contents);
    // Byte 32 of the head is the stage count. For counts within the limit this writes the value
    // already there.
    std::memcpy(payload.data() + 32, &count, 4);
    return payload;
}

TEST(PacketDeathTest, SevenStageEntriesStop) {
    // The threadsafe style starts the test program anew for the child, so the stop does not depend
    // on threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<Shader::Info> infos;
    const std::vector<uint8_t> payload = PacketWithStages(7, infos);
    RecordingTarget target;
    // A stop is recognised by exit code 23 together with a message on stderr that names
    // RunDrawPacket, so another kind of crash does not pass.
    EXPECT_EXIT(Vulkan::RunDrawPacket(payload.data(), uint32_t(payload.size()), target),
                ::testing::ExitedWithCode(23), "RunDrawPacket.*Assertion Failed!");
}

TEST(PacketDeathTest, ALengthThatDoesNotMatchItsPartsStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<Shader::Info> infos;
    std::vector<uint8_t> payload = PacketWithStages(2, infos);
    // Two empty stages make 88 + 64 = 152 bytes. This grows the payload to 160, eight more than
    // its parts; the second check below passes 144, eight fewer.
    payload.resize(payload.size() + 8);
    RecordingTarget target;
    EXPECT_EXIT(Vulkan::RunDrawPacket(payload.data(), uint32_t(payload.size()), target),
                ::testing::ExitedWithCode(23), "RunDrawPacket.*Assertion Failed!");
    EXPECT_EXIT(Vulkan::RunDrawPacket(payload.data(), uint32_t(payload.size()) - 16, target),
                ::testing::ExitedWithCode(23), "RunDrawPacket.*Assertion Failed!");
}

// The rows show the bands of reasons: packet opcodes get their name, an opcode without one is
// printed as a number, and values from 256 up are causes of the pipe itself, with 300 also reading
// as the rasterizer.
TEST(PacketTest, WaitReasonsAreNamedByOpcodeOrCause) {
    const struct {
        uint32_t reason;
        const char* name;
    } rows[] = {{0x3C, "WaitRegMem"}, {0x10, "Nop"},        {0x79, "SetUconfigReg"},
                {0x14, "op 0x14"},    {256, "ConstRam"},    {259, "submission end"},
                {261, "rasterizer"},  {300, "rasterizer"}};
    for (const auto& row : rows) {
        EXPECT_EQ(Vulkan::DrawPipeWaitReasonName(row.reason), row.name) << row.reason;
    }
}

} // namespace

namespace {

// A walker stand-in: the check only asks whether a stage has one; the runner does the work.
void NoWalker(const uint32_t*, uint32_t*, Shader::SrtWalkerRun*) {}

// Copies user-data word 0 + i into flat word 16 + i, as a walker following a table would read
// it now; `fault` makes the run report an unreadable word.
bool g_walker_fault = false;
// Word 16 + i depends on user-data word 0, so with 100 there word 17 becomes 117. Words below 16
// are left alone. The words are written even when the run reports a fault.
uint32_t TableWalker(const Shader::Info& stage, uint32_t* flat) {
    for (uint32_t i = 16; i < stage.flat_buffer_size; ++i) {
        flat[i] = flat[0] + i;
    }
    return g_walker_fault ? 1 : 0;
}

TEST(ResourceTableCheckTest, ReportsWordsThatChangedAfterTheQueueReadThem) {
    // The first sixteen of the twenty flat words belong to user data and the last four are what
    // the walker fills in.
    Shader::Info info;
    info.srt_walker = &NoWalker;
    info.flat_buffer_size = 20;
    const std::vector<uint32_t> user_data{100, 1, 2};
    std::vector<uint32_t> flat(20, 0);
    std::copy(user_data.begin(), user_data.end(), flat.begin());
    // The same values TableWalker produces for user-data word 100, so this first snapshot matches
    // a fresh walk.
    for (uint32_t i = 16; i < 20; ++i) {
        flat[i] = 100 + i;
    }
    const auto check = [&](const std::vector<uint32_t>& ud, const std::vector<uint32_t>& words,
                           bool walker) {
        // Set on each call, as all calls share one info and an earlier one may have removed the
        // walker.
        info.srt_walker = walker ? &NoWalker : nullptr;
        return Vulkan::CompareResourceTables({&info, 0, ud, words, {}}, &TableWalker);
    };
    EXPECT_FALSE(check(user_data, flat, true)) << "the tables still hold what was read";
    std::vector<uint32_t> stale = flat;
    // Two of the four walked words go stale. The report must count both but describe the first,
    // word 17, with 5 in the snapshot and 100 + 17 = 117 on rereading.
    stale[17] = 5;
    stale[19] = 6;
    const auto difference = check(user_data, stale, true);
    ASSERT_TRUE(difference);
    EXPECT_EQ(difference->differing, 2u);
    EXPECT_EQ(difference->first, 17u);
    EXPECT_EQ(difference->snapshot_word, 5u);
    EXPECT_EQ(difference->reread_word, 117u);
    // The report prints both words in hexadecimal, so 117 appears as 0x75.
    EXPECT_EQ(Vulkan::ResourceTableReport(0xABCDEF, *difference, 20, 3),
              "Draw pipe: resource tables of shader 0000000000abcdef changed after the GPU thread "
              "read them (2 of 20 words, first 17: 0x5 -> 0x75, user data 3 words)\n");
    // The snapshot is still stale here, so a missing difference can only come from the fault. The
    // flag is global and must be put back, or the checks after it would pass for the wrong reason.
    g_walker_fault = true;
    EXPECT_FALSE(check(user_data, stale, true)) << "a faulting run is not compared";
    g_walker_fault = false;
    EXPECT_FALSE(check(user_data, stale, false)) << "no walker";
    EXPECT_FALSE(check({}, stale, true)) << "no user data";
    EXPECT_FALSE(check(user_data, {}, true)) << "no flattened words";
}

TEST(ResourceTableCheckTest, TheRegisterCopyReportNamesTheFirstDifferingWord) {
    auto mirror = std::make_unique<Regs>();
    mirror->reg_array.fill(7);
    std::vector<uint32_t> copy(AmdGpu::Liverpool::NumRegs, 7);
    EXPECT_FALSE(Vulkan::FirstRegisterDifference(*mirror, copy.data()));
    // Two words differ, and the lower one has to be reported.
    copy[0xA3FF] = 9;
    copy[0xC000] = 9;
    const auto word = Vulkan::FirstRegisterDifference(*mirror, copy.data());
    ASSERT_TRUE(word);
    EXPECT_EQ(*word, 0xA3FFu);
    // The caller passes both values, the mirror's 7 first and the copy's 9 second, and the text
    // shows them in that order.
    EXPECT_EQ(Vulkan::RegisterCopyReport(*word, 7, 9),
              "Draw pipe: register copy differs at word 0xa3ff (0x7 vs 0x9)\n");
}

} // namespace
