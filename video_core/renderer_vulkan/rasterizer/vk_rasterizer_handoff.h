#pragma once
// The draw pipe's packets: what the command-processor thread writes for each queued draw,
// dispatch or in-order operation, and how the draw-record thread takes one apart again. A draw
// packet is self-contained: the register blocks changed since the previous packet, the hints,
// each stage's user data as read when queued, its constant-ring copies and the draw's arguments.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_upload.h"

namespace Shader {
struct Info;
} // namespace Shader

namespace Vulkan {

struct PreparedDraw;

enum class DrawPipePacketKind : uint32_t {
    Draw = 0,
    Operation = 1,
    Dispatch = 2,
    FilterOnly = 3,
    DrawIndirect = 4,
    DispatchIndirect = 5,
};

inline constexpr uint32_t kMaxPipeStages = 6;
inline constexpr uint32_t kPipeDispatchBlockBytes = 320;
inline constexpr uint32_t kPipeRegisterCopyBytes = AmdGpu::Liverpool::NumRegs * 4;
inline constexpr uint32_t kPipeRegisterBlocks = AmdGpu::Liverpool::RegBlockChanges::NumBlocks;

// The fixed head of a draw packet (kinds 0 and 2-5), as it lies in the ring.
struct DrawPipePacket {
    uint32_t kind = 0;
    // The serial of the file the blocks were copied from (low and high halves); 0 without one.
    uint32_t register_serial_low = 0;
    const void* pipeline = nullptr;
    const PreparedDraw* prepared = nullptr;
    uint32_t index_offset = 0;
    uint8_t indexed = 0;
    uint8_t registers_reset = 0;
    uint16_t block_count = 0;
    uint32_t stage_count = 0;
    uint32_t verify = 0;
    std::array<uint32_t, AmdGpu::Liverpool::NumColorTargets> color_hints{};
    uint32_t depth_hint = 0;
    uint32_t register_serial_high = 0;
    // The constant ring's write position after this packet's uploads; 0 without a ring.
    uint64_t ring_position = 0;

    uint64_t RegisterSerial() const {
        return uint64_t{register_serial_high} << 32 | register_serial_low;
    }
};
static_assert(sizeof(DrawPipePacket) == 88 && offsetof(DrawPipePacket, pipeline) == 8 &&
              offsetof(DrawPipePacket, index_offset) == 24 &&
              offsetof(DrawPipePacket, registers_reset) == 29 &&
              offsetof(DrawPipePacket, stage_count) == 32 &&
              offsetof(DrawPipePacket, color_hints) == 40 &&
              offsetof(DrawPipePacket, depth_hint) == 72 &&
              offsetof(DrawPipePacket, ring_position) == 80);

// The head of one stage entry; its uploads, user data, flattened user data and padding follow.
struct DrawPipeStageHead {
    const Shader::Info* stage = nullptr;
    uint64_t base_address = 0;
    uint32_t user_data_count = 0;
    uint32_t flat_count = 0;
    uint32_t upload_count = 0;
    uint32_t zero = 0;
};
static_assert(sizeof(DrawPipeStageHead) == 32);

// The arguments of an indirect draw (kind 4), or {address, -, size, -} of an indirect dispatch.
struct DrawPipeIndirect {
    uint64_t address = 0;
    uint64_t count_address = 0;
    uint32_t stride = 0;
    uint32_t max_count = 0;
};
static_assert(sizeof(DrawPipeIndirect) == 24);

// One stage as the command-processor thread hands it to the packet, or as the draw-record
// thread reads it back (the spans then point into the payload).
struct DrawPipeStage {
    const Shader::Info* stage = nullptr;
    uint64_t base_address = 0;
    std::span<const uint32_t> user_data;
    std::span<const uint32_t> flat_user_data;
    std::span<const ConstantUpload> uploads;
};

// Everything a draw packet carries. Blocks are copied from `registers` (the live file).
struct DrawPipeContents {
    DrawPipePacketKind kind = DrawPipePacketKind::Draw;
    const void* pipeline = nullptr;
    const PreparedDraw* prepared = nullptr;
    uint32_t index_offset = 0;
    bool indexed = false;
    bool registers_reset = false;
    std::span<const uint16_t> blocks;
    const AmdGpu::Liverpool::Regs* registers = nullptr;
    std::span<const DrawPipeStage> stages;
    uint64_t ring_position = 0;
    // Kinds 2 and 5.
    const uint8_t* dispatch_block = nullptr;
    // Kinds 4 and 5.
    const DrawPipeIndirect* indirect = nullptr;
    // With `verify`, the packet ends with a copy of the whole file of `registers`.
    bool verify = false;
};

// The exact payload size the contents take.
uint32_t DrawPipePacketBytes(const DrawPipeContents& contents);
// Writes the payload at `out` (DrawPipePacketBytes bytes); answers the bytes written.
uint32_t WriteDrawPipePacket(uint8_t* out, const DrawPipeContents& contents);

// An operation packet (kind 1): the function and its argument bytes.
uint32_t OperationPacketBytes(size_t argument_bytes);
uint32_t WriteOperationPacket(uint8_t* out, AmdGpu::InOrderOperation operation,
                              std::span<const uint8_t> arguments);

// A draw packet read back; the spans and pointers point into the payload.
struct DrawPipePacketView {
    DrawPipePacket head;
    std::span<const uint16_t> blocks;
    // 32 words per listed block, in the same order.
    const uint32_t* block_words = nullptr;
    std::array<DrawPipeStage, kMaxPipeStages> stages{};
    const uint8_t* dispatch_block = nullptr;
    DrawPipeIndirect indirect{};
    const uint32_t* register_copy = nullptr;
};

// What executing a packet does besides reading it; the rasterizer on its draw-record thread, or
// a test's recorder.
class DrawPacketTarget {
public:
    virtual void RunOperation(AmdGpu::InOrderOperation operation,
                              std::span<const uint8_t> arguments) = 0;
    // The register mirror the packet's blocks are applied to.
    virtual AmdGpu::Liverpool::Regs& Mirror() = 0;
    // Installs the stage snapshots and upload tables of the packet (an empty list clears them).
    virtual void InstallStages(std::span<const DrawPipeStage> stages) = 0;
    virtual void VerifyPacket(const DrawPipePacketView& packet) = 0;
    virtual void Record(const DrawPipePacketView& packet) = 0;
    // After the record operation: the ring position the packet's constants reached.
    virtual void NoteRingUse(uint64_t position) = 0;

    // The source file's serial the mirror last took blocks at. A packet of the same serial
    // carries no write the serial counts, so the mirror's own serial stays too.
    uint64_t mirrored_serial = 0;

protected:
    ~DrawPacketTarget() = default;
};

// Executes one payload: an operation, or a draw packet applied to the mirror and recorded.
// More than six stages, or a payload whose parts do not add up to its length, stop the process.
void RunDrawPacket(const uint8_t* payload, uint32_t length, DrawPacketTarget& target);

// The resource-table check of a verify packet: the walker run again over the snapshot's user
// data must give its flattened words. A run that could not read every word is not compared.
using SrtWalkerRunner = uint32_t (*)(const Shader::Info& stage, uint32_t* flat_buffer);
struct ResourceTableDifference {
    uint32_t differing = 0;
    uint32_t first = 0;
    uint32_t snapshot_word = 0;
    uint32_t reread_word = 0;
};
// Nothing when the stage has no walker, no words, a faulting run or no difference.
std::optional<ResourceTableDifference> CompareResourceTables(const DrawPipeStage& stage,
                                                             SrtWalkerRunner runner);
// The first word where the mirror and a packet's register copy differ.
std::optional<uint32_t> FirstRegisterDifference(const AmdGpu::Liverpool::Regs& mirror,
                                                const uint32_t* copy);
// The report lines of a verify packet.
std::string ResourceTableReport(uint64_t shader, const ResourceTableDifference& difference,
                                uint32_t flat_words, uint32_t user_data_words);
std::string RegisterCopyReport(uint32_t word, uint32_t mirror_value, uint32_t copy_value);

// The wait categories' names: PM4 opcodes by name ("op 0x.." for one without), then
// "ConstRam", "commands", "compute", "submission end", "draw", "rasterizer".
std::string DrawPipeWaitReasonName(uint32_t reason);

} // namespace Vulkan
