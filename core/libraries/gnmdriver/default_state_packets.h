#pragma once
// The constant PM4 tables that put the GPU into its default register state: the preamble, the
// hardware-state bodies per SDK generation and Neo mode, the frame-start tables, the
// context-state tables and the compute default state. All are whole type-3 packets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "video_core/amdgpu/pm4.h"

namespace Libraries::GnmDriver {

namespace DefaultState {

using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

// Which hardware-state bodies a row belongs to.
enum Variant : uint8_t {
    Base = 1 << 0,
    V175 = 1 << 1,
    V200 = 1 << 2,
    V200Neo = 1 << 3,
    V350 = 1 << 4,
    V350Neo = 1 << 5,
    Neo = V200Neo | V350Neo,
    From350 = V350 | V350Neo,
    From200 = V200 | V200Neo | From350,
    Before200 = Base | V175,
    From175 = V175 | From200,
    All = Before200 | From200,
};

struct Row {
    PM4ItOpcode op;
    uint32_t reg;
    uint32_t offset_bits;
    uint8_t variants;
    uint32_t count;
    std::array<uint32_t, 3> values;

    constexpr bool IsSet() const {
        return AmdGpu::SetPacketBase(op).has_value();
    }
    constexpr uint32_t Dwords() const {
        return 1 + (IsSet() ? 1 : 0) + count;
    }
};

constexpr Row MakeRow(PM4ItOpcode op, uint32_t reg, uint32_t offset_bits, uint8_t variants,
                      std::initializer_list<uint32_t> values) {
    Row row{op, reg, offset_bits, variants, static_cast<uint32_t>(values.size()), {}};
    uint32_t i = 0;
    for (const uint32_t v : values) {
        row.values[i++] = v;
    }
    return row;
}

namespace R {
using namespace AmdGpu::Reg;
inline constexpr uint32_t NONE = 0;
} // namespace R

inline constexpr Row kHwStateRows[] = {
#define HW_STATE(op, reg, variants, ...) MakeRow(PM4ItOpcode::op, R::reg, 0, variants, {__VA_ARGS__}),
#define HW_STATE_OFFSET_BITS(op, reg, bits, variants, ...)                                         \
    MakeRow(PM4ItOpcode::op, R::reg, bits, variants, {__VA_ARGS__}),
#include "core/libraries/gnmdriver/default_hw_state.inc"
#undef HW_STATE_OFFSET_BITS
#undef HW_STATE
};

// Appends one packet of `row` at `out[pos]`; returns the new position.
template <size_t N>
constexpr size_t EmitRow(std::array<uint32_t, N>& out, size_t pos, const Row& row) {
    out[pos++] = PM4Type3Header::Make(row.op, row.Dwords() - 1).raw;
    if (row.IsSet()) {
        out[pos++] = (row.reg - *AmdGpu::SetPacketBase(row.op)) | row.offset_bits;
    }
    for (uint32_t i = 0; i < row.count; ++i) {
        out[pos++] = row.values[i];
    }
    return pos;
}

// The rows of `variant` for which `keep` holds, as packets; N must be their exact size.
template <size_t N, typename Keep>
constexpr std::array<uint32_t, N> AssembleRows(uint8_t variant, Keep keep) {
    std::array<uint32_t, N> out{};
    size_t pos = 0;
    for (const Row& row : kHwStateRows) {
        if ((row.variants & variant) != 0 && keep(row)) {
            if (pos + row.Dwords() > N) {
                throw "table larger than its declared size";
            }
            pos = EmitRow(out, pos, row);
        }
    }
    if (pos != N) {
        throw "table smaller than its declared size";
    }
    return out;
}

template <size_t N>
constexpr std::array<uint32_t, N> HwStateBody(uint8_t variant) {
    return AssembleRows<N>(variant, [](const Row&) { return true; });
}

inline constexpr uint32_t kClearState[] = {PM4Type3Header::Make(PM4ItOpcode::IT_CLEAR_STATE, 1).raw,
                                           0};
inline constexpr uint32_t kContextControl[] = {
    PM4Type3Header::Make(PM4ItOpcode::IT_CONTEXT_CONTROL, 2).raw, 0x80000000, 0x80000000};

// IT_CLEAR_STATE followed by `body`.
template <size_t N>
constexpr std::array<uint32_t, N + 2> ClearThen(const std::array<uint32_t, N>& body) {
    std::array<uint32_t, N + 2> out{};
    out[0] = kClearState[0];
    out[1] = kClearState[1];
    for (size_t i = 0; i < N; ++i) {
        out[2 + i] = body[i];
    }
    return out;
}

// The 400 context state: context control, clear state, the 350 body without its SH packets and
// without the GRBM_GFX_INDEX write, then the first two dwords of a NOP reaching to 256 dwords.
template <size_t N>
constexpr std::array<uint32_t, N> ContextState400(uint8_t variant) {
    constexpr size_t kHead = std::size(kContextControl) + std::size(kClearState);
    const auto rows = AssembleRows<N - kHead - 2>(variant, [](const Row& row) {
        return row.op != PM4ItOpcode::IT_SET_SH_REG && row.reg != AmdGpu::Reg::GRBM_GFX_INDEX;
    });
    std::array<uint32_t, N> out{};
    size_t pos = 0;
    for (const uint32_t w : kContextControl) {
        out[pos++] = w;
    }
    for (const uint32_t w : kClearState) {
        out[pos++] = w;
    }
    for (const uint32_t w : rows) {
        out[pos++] = w;
    }
    const uint32_t nop_body = static_cast<uint32_t>(256 - pos - 1);
    out[pos++] = PM4Type3Header::Make(PM4ItOpcode::IT_NOP, nop_body).raw;
    out[pos++] = 0;
    return out;
}

} // namespace DefaultState

inline constexpr std::array<uint32_t, 12> DefaultStatePreamble = {
    DefaultState::kContextControl[0],
    DefaultState::kContextControl[1],
    DefaultState::kContextControl[2],
    DefaultState::kClearState[0],
    DefaultState::kClearState[1],
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_ACQUIRE_MEM, 6).raw,
    0x2EC47FC0, // coherence control
    0xFFFFFFFF, // size
    0,          // size high
    0,          // base
    0,          // base high
    10,         // poll interval
};

inline constexpr auto DefaultHwStateBody = DefaultState::HwStateBody<115>(DefaultState::Base);
inline constexpr auto DefaultHwStateBody175 = DefaultState::HwStateBody<115>(DefaultState::V175);
inline constexpr auto DefaultHwStateBody200 = DefaultState::HwStateBody<118>(DefaultState::V200);
inline constexpr auto DefaultHwStateBody200Neo =
    DefaultState::HwStateBody<131>(DefaultState::V200Neo);
inline constexpr auto DefaultHwStateBody350 = DefaultState::HwStateBody<124>(DefaultState::V350);
inline constexpr auto DefaultHwStateBody350Neo =
    DefaultState::HwStateBody<134>(DefaultState::V350Neo);

// Sent in front of the first submission of a frame.
inline constexpr auto FrameStartDefaultHwState = DefaultState::ClearThen(DefaultHwStateBody);
inline constexpr auto FrameStartDefaultHwState200 = DefaultState::ClearThen(DefaultHwStateBody200);
inline constexpr auto FrameStartDefaultHwState200Neo =
    DefaultState::ClearThen(DefaultHwStateBody200Neo);
inline constexpr auto FrameStartDefaultHwState350 = DefaultState::ClearThen(DefaultHwStateBody350);
inline constexpr auto FrameStartDefaultHwState350Neo =
    DefaultState::ClearThen(DefaultHwStateBody350Neo);

// Context-state tables: only their stored part; the closing NOP covers the rest of their full
// size (32 or 256 dwords).
inline constexpr uint32_t kContextStateSize = 32;
inline constexpr uint32_t kContextState400Size = 256;

inline constexpr std::array<uint32_t, 15> DefaultContextState = {
    DefaultState::kContextControl[0],
    DefaultState::kContextControl[1],
    DefaultState::kContextControl[2],
    DefaultState::kClearState[0],
    DefaultState::kClearState[1],
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_NUM_INSTANCES, 1).raw,
    1,
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_SET_CONTEXT_REG, 2).raw,
    AmdGpu::Reg::VGT_INDX_OFFSET - 0xA000,
    0,
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_SET_CONTEXT_REG, 2).raw,
    AmdGpu::Reg::CB_COLOR_CONTROL - 0xA000,
    0x00CC0010,
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_NOP, 18).raw,
    0,
};

inline constexpr std::array<uint32_t, 19> DefaultContextStateNeo = {
    DefaultState::kContextControl[0],
    DefaultState::kContextControl[1],
    DefaultState::kContextControl[2],
    DefaultState::kClearState[0],
    DefaultState::kClearState[1],
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_NUM_INSTANCES, 1).raw,
    1,
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_SET_CONTEXT_REG, 2).raw,
    AmdGpu::Reg::VGT_INDX_OFFSET - 0xA000,
    0,
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_SET_CONTEXT_REG, 2).raw,
    AmdGpu::Reg::CB_COLOR_CONTROL - 0xA000,
    0x00CC0010,
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_SET_CONTEXT_REG, 3).raw,
    AmdGpu::Reg::NEO_CONTEXT_REG_A0EB - 0xA000,
    0xFF00FF00,
    0x0000FF00,
    AmdGpu::PM4Type3Header::Make(AmdGpu::PM4ItOpcode::IT_NOP, 14).raw,
    0,
};

inline constexpr auto DefaultContextState400 =
    DefaultState::ContextState400<98>(DefaultState::V350);
inline constexpr auto DefaultContextState400Neo =
    DefaultState::ContextState400<102>(DefaultState::V350Neo);

// The compute default state: its packets, then the header and first body dword of the NOP that
// completes 256 dwords. The IT_SET_SH_REG packets carry the compute shader type.
namespace DefaultState {

constexpr uint32_t ComputeSh(uint32_t reg) {
    return reg - 0x2C00;
}

template <size_t N>
constexpr std::array<uint32_t, N> DispatchState(bool neo) {
    const uint32_t set_sh = PM4Type3Header::Make(PM4ItOpcode::IT_SET_SH_REG, 2, 1).raw;
    std::array<uint32_t, N> out{};
    size_t pos = 0;
    auto sh = [&](uint32_t reg, uint32_t value) {
        out[pos++] = set_sh;
        out[pos++] = ComputeSh(reg);
        out[pos++] = value;
    };
    sh(AmdGpu::Reg::COMPUTE_STATIC_THREAD_MGMT_SE0, 0xFFFFFFFF);
    sh(AmdGpu::Reg::COMPUTE_STATIC_THREAD_MGMT_SE1, 0xFFFFFFFF);
    if (neo) {
        sh(AmdGpu::Reg::COMPUTE_STATIC_THREAD_MGMT_SE2, 0xFFFFFFFF);
        sh(AmdGpu::Reg::COMPUTE_STATIC_THREAD_MGMT_SE3, 0xFFFFFFFF);
    }
    sh(AmdGpu::Reg::COMPUTE_RESOURCE_LIMITS, 0x170);
    const uint32_t acquire[] = {PM4Type3Header::Make(PM4ItOpcode::IT_ACQUIRE_MEM, 6).raw,
                                0x28000000, 0, 0, 0, 0, 10};
    for (const uint32_t w : acquire) {
        out[pos++] = w;
    }
    const uint32_t nop_body = static_cast<uint32_t>(256 - pos - 1);
    out[pos++] = PM4Type3Header::Make(PM4ItOpcode::IT_NOP, nop_body).raw;
    out[pos++] = 0;
    if (pos != N) {
        throw "compute state size differs from its declared size";
    }
    return out;
}

} // namespace DefaultState

inline constexpr auto DispatchDefaultState = DefaultState::DispatchState<18>(false);
inline constexpr auto DispatchDefaultStateNeo = DefaultState::DispatchState<24>(true);

// The dwords every default-state block covers in the game's buffer.
inline constexpr uint32_t kDefaultHwStateSize = 256;

} // namespace Libraries::GnmDriver
