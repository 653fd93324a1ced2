/*
 * Turns a draw, dispatch or in-order operation into a flat byte payload and executes such a
 * payload on the reading side. The size functions tell the caller how much room to provide, the
 * writers fill it front to back, and RunDrawPacket reads the parts in that same order, updates the
 * register mirror and drives the DrawPacketTarget. Sizing, writing and reading each spell out the
 * layout, so a part added to one must be added to the other two. The remaining functions compare a
 * verify packet with current state and format report and wait-reason text.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"

namespace Vulkan {

namespace {

// One register block is 32 words, or 128 bytes; block n starts at word 32 * n of the register
// array.
constexpr uint32_t kPacketBlockWords = 32;
// Kind (4 bytes), argument length (4) and function pointer (8) come before an operation's
// arguments.
constexpr uint32_t kOperationPacketHead = 16;

// Adding 7 and clearing the low three bits gives the next multiple of 8: 6 becomes 8, and 8 stays
// 8.
constexpr uint64_t PacketRoundUp8(uint64_t bytes) {
    return (bytes + 7) & ~uint64_t{7};
}

// User data and flattened words lie back to back and share one padding. With 3 and 2 words and no
// uploads, the entry is 32 + 24 = 56 bytes, as 20 bytes of words round up to 24.
uint64_t StageEntryBytes(const DrawPipeStage& stage) {
    return sizeof(DrawPipeStageHead) + sizeof(ConstantUpload) * stage.uploads.size() +
           PacketRoundUp8(4 * (stage.user_data.size() + stage.flat_user_data.size()));
}

bool CarriesDispatchBlock(DrawPipePacketKind kind) {
    return kind == DrawPipePacketKind::Dispatch || kind == DrawPipePacketKind::DispatchIndirect;
}

// An indirect dispatch answers true here and in CarriesDispatchBlock, so its packet holds both
// parts, the dispatch block first.
bool CarriesIndirect(DrawPipePacketKind kind) {
    return kind == DrawPipePacketKind::DrawIndirect ||
           kind == DrawPipePacketKind::DispatchIndirect;
}

// Sums in 64 bits so that DrawPipePacketBytes can check the total before narrowing it. Three
// blocks without stages or extras take 88 bytes of head, 8 of padded list and 384 of register
// words, 480 in all.
uint64_t PacketBytes64(const DrawPipeContents& contents) {
    uint64_t bytes = sizeof(DrawPipePacket) + PacketRoundUp8(2 * contents.blocks.size()) +
                     4ull * kPacketBlockWords * contents.blocks.size();
    for (const DrawPipeStage& stage : contents.stages) {
        bytes += StageEntryBytes(stage);
    }
    if (CarriesDispatchBlock(contents.kind)) {
        bytes += kPipeDispatchBlockBytes;
    }
    if (CarriesIndirect(contents.kind)) {
        bytes += sizeof(DrawPipeIndirect);
    }
    if (contents.verify) {
        bytes += kPipeRegisterCopyBytes;
    }
    return bytes;
}

// Reads a payload front to back; a part that would end past the payload answers null.
class PayloadReader {
public:
    PayloadReader(const uint8_t* payload, uint32_t length) : data(payload), size(length) {}
    const uint8_t* Take(uint64_t bytes) {
        // `used` never exceeds `size`, so the subtraction cannot wrap, whereas `used + bytes`
        // could for a huge count. A refused part leaves the position where it was.
        if (bytes > size - used) {
            return nullptr;
        }
        const uint8_t* at = data + used;
        used += bytes;
        return at;
    }
    uint64_t Used() const { return used; }

private:
    const uint8_t* data;
    uint64_t size;
    uint64_t used = 0;
};

// Names of the PM4 opcodes the wait statistics print.
struct WaitOpcodeName {
    uint8_t opcode;
    const char* name;
};
constexpr WaitOpcodeName kWaitOpcodeNames[] = {
    {0x10, "Nop"},
    {0x11, "SetBase"},
    {0x12, "ClearState"},
    {0x13, "IndexBufferSize"},
    {0x15, "DispatchDirect"},
    {0x16, "DispatchIndirect"},
    {0x1D, "AtomicGds"},
    {0x1E, "Atomic"},
    {0x1F, "OcclusionQuery"},
    {0x20, "SetPredication"},
    {0x21, "RegRmw"},
    {0x22, "CondExec"},
    {0x23, "PredExec"},
    {0x24, "DrawIndirect"},
    {0x25, "DrawIndexIndirect"},
    {0x26, "IndexBase"},
    {0x27, "DrawIndex2"},
    {0x28, "ContextControl"},
    {0x2A, "IndexType"},
    {0x2C, "DrawIndirectMulti"},
    {0x2D, "DrawIndexAuto"},
    {0x2F, "NumInstances"},
    {0x30, "DrawIndexMultiAuto"},
    {0x33, "IndirectBufferConst"},
    {0x34, "StrmoutBufferUpdate"},
    {0x35, "DrawIndexOffset2"},
    {0x37, "WriteData"},
    {0x38, "DrawIndexIndirectMulti"},
    {0x39, "MemSemaphore"},
    {0x3C, "WaitRegMem"},
    {0x3F, "IndirectBuffer"},
    {0x40, "CopyData"},
    {0x41, "CommandProcessorDma"},
    {0x42, "PfpSyncMe"},
    {0x43, "SurfaceSync"},
    {0x45, "CondWrite"},
    {0x46, "EventWrite"},
    {0x47, "EventWriteEop"},
    {0x48, "EventWriteEos"},
    {0x49, "ReleaseMem"},
    {0x4A, "PreambleCntl"},
    {0x50, "DmaData"},
    {0x51, "ContextRegRmw"},
    {0x58, "AcquireMem"},
    {0x59, "Rewind"},
    {0x5F, "LoadShReg"},
    {0x60, "LoadConfigReg"},
    {0x61, "LoadContextReg"},
    {0x68, "SetConfigReg"},
    {0x69, "SetContextReg"},
    {0x73, "SetContextRegIndirect"},
    {0x76, "SetShReg"},
    {0x77, "SetShRegOffset"},
    {0x78, "SetQueueReg"},
    {0x79, "SetUconfigReg"},
};
// Indexed by the wait reason minus 256, so the order of these names is part of the numbering.
constexpr const char* kOtherWaitNames[] = {"ConstRam",       "commands", "compute",
                                           "submission end", "draw",     "rasterizer"};

} // namespace

uint32_t DrawPipePacketBytes(const DrawPipeContents& contents) {
    const uint64_t bytes = PacketBytes64(contents);
    ASSERT_MSG(bytes <= UINT32_MAX, "Draw pipe packet of {} bytes", bytes);
    return static_cast<uint32_t>(bytes);
}

// The caller must provide DrawPipePacketBytes(contents) bytes at `out`, as nothing here checks the
// room. `registers` may be null only when no blocks are listed and `verify` is off, because both
// copy from it.
uint32_t WriteDrawPipePacket(uint8_t* out, const DrawPipeContents& contents) {
    // The reader keeps its stages in an array of this fixed size and stops on a larger count, so
    // the limit is enforced before anything is written.
    ASSERT_MSG(contents.stages.size() <= kMaxPipeStages, "{} stages in a draw pipe packet",
               contents.stages.size());
    DrawPipePacket head;
    head.kind = static_cast<uint32_t>(contents.kind);
    head.pipeline = contents.pipeline;
    head.prepared = contents.prepared;
    head.index_offset = contents.index_offset;
    head.indexed = contents.indexed ? 1 : 0;
    head.registers_reset = contents.registers_reset ? 1 : 0;
    head.block_count = static_cast<uint16_t>(contents.blocks.size());
    head.stage_count = static_cast<uint32_t>(contents.stages.size());
    head.verify = contents.verify ? 1 : 0;
    // Without a register file the serial stays 0, which RunDrawPacket takes as unknown and answers
    // by always bumping the mirror's serial.
    if (contents.registers != nullptr) {
        head.color_hints = contents.registers->color_hints;
        head.depth_hint = contents.registers->depth_hint;
        head.register_serial_low = static_cast<uint32_t>(contents.registers->serial.value);
        head.register_serial_high = static_cast<uint32_t>(contents.registers->serial.value >> 32);
    }
    head.ring_position = contents.ring_position;
    uint8_t* at = out;
    std::memcpy(at, &head, sizeof(head));
    at += sizeof(head);

    const size_t list_bytes = 2 * contents.blocks.size();
    std::memcpy(at, contents.blocks.data(), list_bytes);
    // An odd number of 16-bit block numbers leaves a gap: three take 6 bytes, so 2 zero bytes
    // follow. The register words after the list thereby keep their 8-byte offset.
    std::memset(at + list_bytes, 0, PacketRoundUp8(list_bytes) - list_bytes);
    at += PacketRoundUp8(list_bytes);
    // The words follow in list order, since the reader pairs the i-th block number with the i-th
    // group of 32 words.
    for (const uint16_t block : contents.blocks) {
        std::memcpy(at, contents.registers->reg_array.data() + size_t{block} * kPacketBlockWords,
                    4 * kPacketBlockWords);
        at += 4 * kPacketBlockWords;
    }

    for (const DrawPipeStage& stage : contents.stages) {
        const DrawPipeStageHead stage_head{
            .stage = stage.stage,
            .base_address = stage.base_address,
            .user_data_count = static_cast<uint32_t>(stage.user_data.size()),
            .flat_count = static_cast<uint32_t>(stage.flat_user_data.size()),
            .upload_count = static_cast<uint32_t>(stage.uploads.size()),
            .zero = 0,
        };
        std::memcpy(at, &stage_head, sizeof(stage_head));
        at += sizeof(stage_head);
        std::memcpy(at, stage.uploads.data(), sizeof(ConstantUpload) * stage.uploads.size());
        at += sizeof(ConstantUpload) * stage.uploads.size();
        std::memcpy(at, stage.user_data.data(), 4 * stage.user_data.size());
        at += 4 * stage.user_data.size();
        std::memcpy(at, stage.flat_user_data.data(), 4 * stage.flat_user_data.size());
        at += 4 * stage.flat_user_data.size();
        const size_t words = stage.user_data.size() + stage.flat_user_data.size();
        // Five words take 20 bytes and get 4 bytes of padding, so the next stage head, which holds
        // a pointer and a 64-bit address, starts at a multiple of 8 again.
        const size_t padding = PacketRoundUp8(4 * words) - 4 * words;
        std::memset(at, 0, padding);
        at += padding;
    }

    // The optional parts carry no tags or offsets. The reader infers them from the kind and the
    // verify flag, so their order here is fixed: dispatch block, indirect arguments, register
    // copy.
    if (CarriesDispatchBlock(contents.kind)) {
        std::memcpy(at, contents.dispatch_block, kPipeDispatchBlockBytes);
        at += kPipeDispatchBlockBytes;
    }
    if (CarriesIndirect(contents.kind)) {
        std::memcpy(at, contents.indirect, sizeof(DrawPipeIndirect));
        at += sizeof(DrawPipeIndirect);
    }
    if (contents.verify) {
        std::memcpy(at, contents.registers->reg_array.data(), kPipeRegisterCopyBytes);
        at += kPipeRegisterCopyBytes;
    }
    return static_cast<uint32_t>(at - out);
}

// Rounds the arguments up to 8 bytes: 5 argument bytes need 16 + 8 = 24.
uint32_t OperationPacketBytes(size_t argument_bytes) {
    return static_cast<uint32_t>(kOperationPacketHead + PacketRoundUp8(argument_bytes));
}

uint32_t WriteOperationPacket(uint8_t* out, AmdGpu::InOrderOperation operation,
                              std::span<const uint8_t> arguments) {
    const uint32_t kind = static_cast<uint32_t>(DrawPipePacketKind::Operation);
    // The length is stored unrounded, so the operation later receives exactly the bytes it was
    // queued with.
    const uint32_t length = static_cast<uint32_t>(arguments.size());
    std::memcpy(out, &kind, 4);
    std::memcpy(out + 4, &length, 4);
    std::memcpy(out + 8, &operation, sizeof(operation));
    std::memcpy(out + kOperationPacketHead, arguments.data(), arguments.size());
    return kOperationPacketHead + length;
}

// Heads are copied out, but block lists, words and uploads are used in place through casts. The
// payload must therefore be suitably aligned and stay unchanged until this returns.
void RunDrawPacket(const uint8_t* payload, uint32_t length, DrawPacketTarget& target) {
    ASSERT(length >= 4);
    // Both packet forms begin with the kind, so it is read before either layout is assumed.
    uint32_t kind = 0;
    std::memcpy(&kind, payload, 4);
    if (kind == static_cast<uint32_t>(DrawPipePacketKind::Operation)) {
        ASSERT(length >= kOperationPacketHead);
        uint32_t argument_bytes = 0;
        AmdGpu::InOrderOperation operation = nullptr;
        std::memcpy(&argument_bytes, payload + 4, 4);
        std::memcpy(&operation, payload + 8, sizeof(operation));
        // The head was checked to fit just above, so this subtraction cannot wrap; the arguments
        // must end within the payload.
        ASSERT(argument_bytes <= length - kOperationPacketHead);
        target.RunOperation(operation, {payload + kOperationPacketHead, argument_bytes});
        return;
    }

    PayloadReader reader{payload, length};
    DrawPipePacketView view;
    const uint8_t* head = reader.Take(sizeof(DrawPipePacket));
    ASSERT(head != nullptr);
    std::memcpy(&view.head, head, sizeof(DrawPipePacket));
    const uint32_t n = view.head.block_count;
    // Takes the list with its padding, or the register words would be read from the wrong offset
    // after an odd block count.
    const uint8_t* list = reader.Take(PacketRoundUp8(2 * uint64_t{n}));
    const uint8_t* words = reader.Take(4ull * kPacketBlockWords * n);
    ASSERT(list != nullptr && words != nullptr);
    view.blocks = {reinterpret_cast<const uint16_t*>(list), n};
    view.block_words = reinterpret_cast<const uint32_t*>(words);

    AmdGpu::Liverpool::Regs& mirror = target.Mirror();
    // Blocks copied while the source's serial stood still hold only writes it does not count.
    const uint64_t source_serial = view.head.RegisterSerial();
    // Two packets in a row from serial 7 bump the mirror once: the first differs from the
    // remembered serial, the second matches. Serial 0 bumps each time, as it identifies no state
    // to compare with.
    if (source_serial == 0 || source_serial != target.mirrored_serial) {
        mirror.serial.Bump();
        target.mirrored_serial = source_serial;
    }
    // The reset must come before the block copies, or it would wipe the values this packet brings.
    if (view.head.registers_reset != 0) {
        mirror.Reset();
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t block = view.blocks[i];
        // The block number is used as an offset into the mirror, so one out of range would write
        // past the register array.
        ASSERT(block < kPipeRegisterBlocks);
        std::memcpy(mirror.reg_array.data() + size_t{block} * kPacketBlockWords,
                    view.block_words + size_t{i} * kPacketBlockWords, 4 * kPacketBlockWords);
    }

    const uint32_t s = view.head.stage_count;
    // Checked before the loop, which stores into `view.stages` by this index.
    ASSERT_MSG(s <= kMaxPipeStages, "{} stage entries in a draw pipe packet", s);
    for (uint32_t i = 0; i < s; ++i) {
        const uint8_t* at = reader.Take(sizeof(DrawPipeStageHead));
        ASSERT(at != nullptr);
        DrawPipeStageHead stage_head;
        std::memcpy(&stage_head, at, sizeof(stage_head));
        // Added in 64 bits, since the sum of two 32-bit counts may not fit in 32 and would give a
        // wrong padding size.
        const uint64_t words_total =
            uint64_t{stage_head.user_data_count} + stage_head.flat_count;
        const uint8_t* uploads =
            reader.Take(sizeof(ConstantUpload) * uint64_t{stage_head.upload_count});
        const uint8_t* user_data = reader.Take(4 * uint64_t{stage_head.user_data_count});
        const uint8_t* flat = reader.Take(4 * uint64_t{stage_head.flat_count});
        // With an even word count this takes 0 bytes, which still yields a pointer, so null below
        // means only that a part ran past the end.
        const uint8_t* padding = reader.Take(PacketRoundUp8(4 * words_total) - 4 * words_total);
        ASSERT(uploads != nullptr && user_data != nullptr && flat != nullptr &&
               padding != nullptr);
        // Only pointers and counts are kept; the uploads and words stay in the payload.
        view.stages[i] = {
            .stage = stage_head.stage,
            .base_address = stage_head.base_address,
            .user_data = {reinterpret_cast<const uint32_t*>(user_data),
                          stage_head.user_data_count},
            .flat_user_data = {reinterpret_cast<const uint32_t*>(flat), stage_head.flat_count},
            .uploads = {reinterpret_cast<const ConstantUpload*>(uploads),
                        stage_head.upload_count},
        };
    }
    const auto packet_kind = static_cast<DrawPipePacketKind>(kind);
    if (CarriesDispatchBlock(packet_kind)) {
        view.dispatch_block = reader.Take(kPipeDispatchBlockBytes);
        ASSERT(view.dispatch_block != nullptr);
    }
    if (CarriesIndirect(packet_kind)) {
        const uint8_t* indirect = reader.Take(sizeof(DrawPipeIndirect));
        ASSERT(indirect != nullptr);
        std::memcpy(&view.indirect, indirect, sizeof(DrawPipeIndirect));
    }
    if (view.head.verify != 0) {
        const uint8_t* copy = reader.Take(kPipeRegisterCopyBytes);
        ASSERT(copy != nullptr);
        view.register_copy = reinterpret_cast<const uint32_t*>(copy);
    }
    const std::span<const DrawPipeStage> stages{view.stages.data(), s};
    // The stages go in before verification and recording, so both find them installed. Their spans
    // point into the payload, which is why the empty list after Record clears them before this
    // returns.
    target.InstallStages(stages);
    if (view.head.verify != 0) {
        target.VerifyPacket(view);
    }
    // Take catches a payload that is too short; this catches one with bytes left over, where
    // writer and reader disagree about the layout. It runs before anything is recorded.
    ASSERT_MSG(reader.Used() == length, "Draw pipe packet of {} bytes holds {}", length,
               reader.Used());
    // The hints travel in the head rather than in register blocks, so they can change while the
    // source serial stays the same. The extra bump lets users of the mirror's serial notice that.
    if (mirror.color_hints != view.head.color_hints || mirror.depth_hint != view.head.depth_hint) {
        mirror.color_hints = view.head.color_hints;
        mirror.depth_hint = view.head.depth_hint;
        mirror.serial.Bump();
    }
    target.Record(view);
    target.InstallStages({});
    target.NoteRingUse(view.head.ring_position);
}

// Rebuilds the flattened words in a scratch buffer and compares the first `w` of them with the
// snapshot, so words the walker writes beyond the snapshot are ignored.
std::optional<ResourceTableDifference> CompareResourceTables(const DrawPipeStage& stage,
                                                             SrtWalkerRunner runner) {
    const size_t u = stage.user_data.size();
    const size_t w = stage.flat_user_data.size();
    if (stage.stage == nullptr || stage.stage->srt_walker == nullptr || u == 0 || w == 0) {
        return std::nullopt;
    }
    // The walker writes up to the stage's flat-buffer size, past w when w is short.
    std::vector<uint32_t> buffer(std::max<size_t>({w, Shader::kMaxUserData,
                                                   stage.stage->flat_buffer_size}),
                                 0);
    // The runner gets just this one buffer, so user data is placed at its front as input; the rest
    // starts as zeros.
    std::copy_n(stage.user_data.begin(), std::min(u, w), buffer.begin());
    if (runner(*stage.stage, buffer.data()) != 0) {
        return std::nullopt;
    }
    ResourceTableDifference difference;
    for (uint32_t i = 0; i < w; ++i) {
        if (buffer[i] != stage.flat_user_data[i]) {
            // The count rises on each mismatch, but the position and both values are kept from the
            // first one alone.
            if (difference.differing++ == 0) {
                difference.first = i;
                difference.snapshot_word = stage.flat_user_data[i];
                difference.reread_word = buffer[i];
            }
        }
    }
    if (difference.differing == 0) {
        return std::nullopt;
    }
    return difference;
}

// Compares 128 bytes at a time and looks at single words only in a block that differs. The answer
// indexes the whole register array: word 5 of block 3 is 101.
std::optional<uint32_t> FirstRegisterDifference(const AmdGpu::Liverpool::Regs& mirror,
                                                const uint32_t* copy) {
    for (uint32_t block = 0; block < kPipeRegisterBlocks; ++block) {
        const uint32_t* live = mirror.reg_array.data() + 32 * block;
        if (std::memcmp(live, copy + 32 * block, 128) == 0) {
            continue;
        }
        for (uint32_t i = 0; i < 32; ++i) {
            if (live[i] != copy[32 * block + i]) {
                return 32 * block + i;
            }
        }
    }
    return std::nullopt;
}

std::string ResourceTableReport(uint64_t shader, const ResourceTableDifference& difference,
                                uint32_t flat_words, uint32_t user_data_words) {
    return fmt::format("Draw pipe: resource tables of shader {:016x} changed after the GPU thread "
                       "read them ({} of {} words, first {}: {:#x} -> {:#x}, user data {} "
                       "words)\n",
                       shader, difference.differing, flat_words, difference.first,
                       difference.snapshot_word, difference.reread_word, user_data_words);
}

std::string RegisterCopyReport(uint32_t word, uint32_t mirror_value, uint32_t copy_value) {
    return fmt::format("Draw pipe: register copy differs at word {:#x} ({:#x} vs {:#x})\n", word,
                       mirror_value, copy_value);
}

std::string DrawPipeWaitReasonName(uint32_t reason) {
    // Reasons below 256 are opcodes and go to the table search; from 256 on they are the other
    // categories.
    if (reason >= 256) {
        // Anything above 261 is treated as 261, so reason 300 gives index 5, the last name,
        // instead of reading past the array.
        const uint32_t other = std::min<uint32_t>(reason, 261) - 256;
        return kOtherWaitNames[other];
    }
    for (const WaitOpcodeName& entry : kWaitOpcodeNames) {
        if (entry.opcode == reason) {
            return entry.name;
        }
    }
    // The width of 4 includes the prefix, so an unlisted opcode 5 prints as "op 0x05".
    return fmt::format("op {:#04x}", reason);
}

} // namespace Vulkan
