// Translation of a straight block of about 5,000 vector ALU instructions (float arithmetic with
// modifiers, conversions, median and cube coordinates; or integer, carry, compare, bit-field
// and packed operations) beside the same number of scalar adds, the translator's cheapest
// family, as the peer: the figures are per GCN instruction.
#include <cstdint>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace {

using namespace Shader;

constexpr size_t kInstructions = 5000;

// Instruction words by llvm-mc-14 (bonaire).
const std::vector<std::vector<uint32_t>> kVectorMix = {
    {0x06000501},             // v_add_f32 v0, v1, v2
    {0xD2060900, 0x40020501}, // v_add_f32_e64 v0, |v1|, -v2 clamp
    {0xD2100000, 0x08020501}, // v_mul_f32_e64 v0, v1, v2 mul:2
    {0xD2960000, 0x040E0501}, // v_fma_f32 v0, v1, v2, v3
    {0x7E000B01},             // v_cvt_f32_i32 v0, v1
    {0x7E005501},             // v_rcp_f32 v0, v1
    {0xD2AE0000, 0x040E0501}, // v_med3_f32 v0, v1, v2, v3
    {0x1A000501},             // v_min_legacy_f32 v0, v1, v2
    {0xD2880000, 0x040E0501}, // v_cubeid_f32 v0, v1, v2, v3
    {0xD2BC0000, 0x040E0501}, // v_cvt_pk_u8_f32 v0, v1, v2, v3
};
const std::vector<std::vector<uint32_t>> kIntegerMix = {
    {0x4A000501},             // v_add_i32 v0, vcc, v1, v2
    {0x50000501},             // v_addc_u32 v0, vcc, v1, v2, vcc
    {0xD1840004, 0x00020501}, // v_cmp_eq_u32_e64 s[4:5], v1, v2
    {0x7DA80501},             // v_cmpx_gt_u32 vcc, v1, v2
    {0xD2900000, 0x040E0501}, // v_bfe_u32 v0, v1, v2, v3
    {0xD29C0000, 0x040E0501}, // v_alignbit_b32 v0, v1, v2, v3
    {0x7E007701},             // v_ffbh_i32 v0, v1
    {0xD2EC0400, 0x04120702}, // v_mad_u64_u32 v[0:1], s[4:5], v2, v3, v[4:5]
    {0xCC0AC000, 0x18020501}, // v_pk_add_u16 v0, v1, v2 clamp (gfx1010)
    {0xCC0E4000, 0x1C0E0501}, // v_pk_fma_f16 v0, v1, v2, v3 (gfx1010)
};
const std::vector<uint32_t> kScalarAdd = {0x80040504}; // s_add_u32 s4, s4, s5

std::vector<GcnInstruction> DecodeRepeated(const std::vector<std::vector<uint32_t>>& mix) {
    std::vector<uint32_t> code;
    for (size_t i = 0; i < kInstructions; ++i) {
        const std::vector<uint32_t>& words = mix[i % mix.size()];
        code.insert(code.end(), words.begin(), words.end());
    }
    std::vector<GcnInstruction> insts;
    GcnCodeSlice slice{code};
    GcnDecoder decoder;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

void TranslateBlock(benchmark::State& state, const std::vector<GcnInstruction>& insts) {
    Info info;
    info.hw_stage = HwStage::Compute;
    info.sw_stage = SwStage::Compute;
    const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    const Profile profile{};
    IR::Pools pools;
    size_t ir_insts = 0;
    for (auto _ : state) {
        pools.ReleaseContents();
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, IR::Condition::True, insts);
        benchmark::DoNotOptimize(block);
        ir_insts = block->Instructions().size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * insts.size()));
    // IR instructions written per GCN instruction: the work behind each item.
    state.counters["ir_per_gcn"] =
        static_cast<double>(ir_insts) / static_cast<double>(insts.size());
}

void BM_TranslateVectorAlu(benchmark::State& state) {
    TranslateBlock(state, DecodeRepeated(kVectorMix));
}
BENCHMARK(BM_TranslateVectorAlu)->Unit(benchmark::kMicrosecond);

void BM_TranslateVectorInteger(benchmark::State& state) {
    TranslateBlock(state, DecodeRepeated(kIntegerMix));
}
BENCHMARK(BM_TranslateVectorInteger)->Unit(benchmark::kMicrosecond);

void BM_TranslateScalarAddPeer(benchmark::State& state) {
    TranslateBlock(state, DecodeRepeated({kScalarAdd}));
}
BENCHMARK(BM_TranslateScalarAddPeer)->Unit(benchmark::kMicrosecond);

} // namespace
