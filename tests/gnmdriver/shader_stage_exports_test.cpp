// The shader-stage exports as golden rows: each export, found by NID in the registry, writes its
// run into a buffer that starts as a canary; the expected runs are written in packet notation.
// Then the command processor runs what they wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/nid.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/fake_rasterizer.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/liverpool.h"

// A named namespace: the test files build in batches, and these names are common.
namespace shader_stage_test {

namespace G = Libraries::GnmDriver;
namespace Reg = AmdGpu::Reg;
using Words = std::vector<uint32_t>;

// Doubles as the canary: after a call, each dword the export must leave alone has to hold this
// value still, whether it lies past the run or in the unwritten body of a NOP.
constexpr uint32_t kFill = 0xA5A5A5A5; // what the game's buffer held before

template <typename Fn>
Fn StageExport(const char* name) {
    // The registry is keyed by the NID of the export's name plus the library suffix, and yields an
    // untyped pointer. Fn must therefore spell out the export's exact signature, since nothing
    // checks the cast. The lookup needs the records that the fixture's SetUp registers.
    void* function = hle_registry_lookup((nid_from_symbol_name(name) + "#libSceGnmDriver").c_str());
    EXPECT_NE(function, nullptr) << name;
    return reinterpret_cast<Fn>(function);
}

// The packets in the notation the runs are described in.
Words Sh(uint32_t offset, std::initializer_list<uint32_t> values) {
    // A type-3 header holds the opcode in bits 8-15 and the body length minus one in bits 16-29.
    // The body is the offset plus the values, so the count equals the number of values: Sh(0x20C,
    // {kLo, 0}) gives 0xC0027600, 0x20C, kLo, 0, four dwords in all.
    Words out{0xC0007600 | static_cast<uint32_t>(values.size()) << 16, offset};
    out.insert(out.end(), values);
    return out;
}
Words Ctx(uint32_t offset, std::initializer_list<uint32_t> values) {
    // Same shape as Sh with opcode 0x69: Ctx(0x207, {0x83}) becomes 0xC0016900, 0x207, 0x83.
    Words out{0xC0006900 | static_cast<uint32_t>(values.size()) << 16, offset};
    out.insert(out.end(), values);
    return out;
}
// A context update the command processor skips.
Words Cu(uint32_t offset, std::initializer_list<uint32_t> values) {
    // Opcode 0x10 is a NOP, so the offset and values travel as its payload and no register
    // changes. The length equals that of Ctx with the same values, which is why the set and update
    // forms of an export share one run size. Cu(0x207, {0x83}) becomes 0xC0011000, 0xC01E0207,
    // 0x83.
    Words out{0xC0001000 | static_cast<uint32_t>(values.size()) << 16, 0xC01E0000 | offset};
    out.insert(out.end(), values);
    return out;
}
// A NOP of t dwords: only its header and first body dword are written.
Words Nop(uint32_t t) {
    // The body is t - 1 dwords, hence a count of t - 2: Nop(12) starts with 0xC00A1000, then 0,
    // then ten canary dwords the export never touches. t must be at least 2, or the unsigned
    // subtraction wraps.
    Words out{0xC0001000 | (t - 2) << 16, 0};
    out.insert(out.end(), t - 2, kFill);
    return out;
}
Words Run(std::initializer_list<Words> packets) {
    Words out;
    for (const Words& packet : packets) {
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

constexpr uint32_t kLo = 0x00AB1234;    // a program at 0xAB123400
constexpr uint32_t kRsrc1 = 0x032C03C5; // VGPR_COMP_CNT 3, SGPRS 0xF
constexpr uint32_t kRsrc2 = 0x00000092;
// The modifier replaces the SGPRS field in bits 6-9: 0x3C5 without 0x3C0 is 0x005, and or-ing in
// 0x40 gives 0x045. The upper half stays 0x032C, as the CS and LS rows expect.
constexpr uint32_t kRsrc1Sgprs1Kept = 0x032C0045;    // modifier 0x40, bits 24-25 kept
// The same SGPRS replacement, but with bits 24-25 zeroed as well, so 0x032C turns into 0x002C. The
// ES and VS rows expect this for the very modifier that CS and LS answer with the kept form.
constexpr uint32_t kRsrc1Sgprs1Cleared = 0x002C0045; // modifier 0x40, bits 24-25 cleared
// Both fields come from the modifier here: bits 24-25 drop from 3 to 1, and bits 6-9 become 0
// because the modifier has none of them set, leaving 0x005 in the low part.
constexpr uint32_t kRsrc1VgprComp1 = 0x012C0005;     // modifier 0x01000000

// Each block starts with the program's low and high address words, then RSRC1 and RSRC2. The
// values after these differ from one another within a block, so a run that swapped two registers
// could not match.
const G::CsRegisterBlock kCs{kLo, 0, kRsrc1, kRsrc2, 64, 2, 1};
const G::EsRegisterBlock kEs{kLo, 0, kRsrc1, kRsrc2};
const G::GsRegisterBlock kGs{kLo, 0, kRsrc1, kRsrc2, 0x51, 0x52, 0x53};
const G::HsRegisterBlock kHs{kLo, 0, kRsrc1, kRsrc2, 0x61, 0x41800000, 0x3F800000};
const G::LsRegisterBlock kLs{kLo, 0, kRsrc1, kRsrc2};
const G::PsRegisterBlock kPs{kLo,  0,    kRsrc1, kRsrc2, 0x71, 0x72,
                             0x73, 0x74, 0x75,   0x76,   0x77, 0x78};
const G::VsRegisterBlock kVs{kLo, 0, kRsrc1, kRsrc2, 0x81, 0x82, 0x83};
// Not part of the HS block: it is passed as an extra argument and has to appear at context offset
// 0x2D6.
constexpr uint32_t kLsHsConfig = 0x0000A5C3;

// The same block with word 1 (the high address word) set to 1.
template <typename Block>
const Block* High(const Block& block) {
    // One static copy exists per block type, so the returned pointer outlives the case table, but
    // a second call with the same type overwrites what the first one returned. That works while
    // all rows of a type pass the same source block, as kPs and kVs do.
    static Block copy;
    copy = block;
    copy.program_hi = 1;
    return &copy;
}

// One golden row. `words` decides which half of the test's checks applies: a value is the exact
// expected output, no value means the call must be refused. In the table, `{}` at that place makes
// an empty optional, not an empty run.
struct StageCase {
    const char* what;
    const char* name; // the export
    // Size in dwords that the export needs. One less is refused, and a larger size still writes
    // just this many.
    uint32_t run;
    std::function<int32_t(uint32_t*, uint32_t)> call;
    // The run as written; none: refused with `result`, the buffer untouched.
    std::optional<Words> words;
    const char* message = nullptr; // the refusal's error line
    // Return value checked for refused rows only; accepted rows must return 0. The embedded-shader
    // rows override it with their own code.
    int32_t result = -1;
};

template <typename Block, typename... Extra>
std::function<int32_t(uint32_t*, uint32_t)> Call(const char* name, const Block* block,
                                                 Extra... extra) {
    // Captures the block pointer, not the block, so the block must live until the row is run. The
    // export is looked up at each call. Extra is deduced from the arguments, which is why the
    // table writes 0x40u and not 0x40: a plain literal would give the function type an int
    // parameter.
    return [=](uint32_t* cmd, uint32_t size) {
        using Fn = int32_t (*)(uint32_t*, uint32_t, const Block*, Extra...);
        return StageExport<Fn>(name)(cmd, size, block, extra...);
    };
}

// The embedded exports take an id where the others take a block pointer. The parameter is already
// uint32_t here, so the rows can pass plain literals.
std::function<int32_t(uint32_t*, uint32_t)> CallEmbedded(const char* name, uint32_t id) {
    return [=](uint32_t* cmd, uint32_t size) {
        return StageExport<int32_t (*)(uint32_t*, uint32_t, uint32_t)>(name)(cmd, size, id);
    };
}

Words CsRun(uint32_t rsrc1) {
    // 4 + 4 + 5 + 12 = 25 dwords. Only RSRC1 is a parameter in this and the next helpers, since it
    // is the one register a modifier changes.
    return Run({Sh(0x20C, {kLo, 0}), Sh(0x212, {rsrc1, kRsrc2}), Sh(0x207, {64, 2, 1}), Nop(12)});
}
Words EsRun(uint32_t rsrc1) {
    return Run({Sh(0xC8, {kLo, 0}), Sh(0xCA, {rsrc1, kRsrc2}), Nop(12)});
}
Words LsRun(uint32_t rsrc1) {
    // RSRC2 goes out alone at 0x14B and again as the second value of the pair at 0x14A, so the
    // length is 4 + 3 + 4 + 12 = 23.
    return Run({Sh(0x148, {kLo, 0}), Sh(0x14B, {kRsrc2}), Sh(0x14A, {rsrc1, kRsrc2}), Nop(12)});
}
Words VsRun(uint32_t rsrc1) {
    // The context writes follow neither the block's field order nor the address order: the third
    // field goes out first. The comparison is dword by dword, so this order is part of the
    // expectation. The length is 4 + 4 + 3 * 3 + 12 = 29.
    return Run({Sh(0x48, {kLo, 0}), Sh(0x4A, {rsrc1, kRsrc2}), Ctx(0x207, {0x83}),
                Ctx(0x1B1, {0x81}), Ctx(0x1C3, {0x82}), Nop(12)});
}
Words PsRun() {
    return Run({Sh(0x8, {kLo, 0}), Sh(0xA, {kRsrc1, kRsrc2}), Ctx(0x1C4, {0x71, 0x72}),
                Ctx(0x1B3, {0x73, 0x74}), Ctx(0x1B6, {0x75}), Ctx(0x1B8, {0x76}),
                Ctx(0x203, {0x77}), Ctx(0x8F, {0x78}), Nop(12)});
}
Words PsUpdateRun() {
    // The program address and resource words remain real SH writes in an update; just the context
    // registers turn into skipped packets. The total stays at 40 dwords.
    return Run({Sh(0x8, {kLo, 0}), Sh(0xA, {kRsrc1, kRsrc2}), Cu(0x1C4, {0x71, 0x72}),
                Cu(0x1B3, {0x73, 0x74}), Cu(0x1B6, {0x75}), Cu(0x1B8, {0x76}), Cu(0x203, {0x77}),
                Cu(0x8F, {0x78}), Nop(12)});
}

std::vector<StageCase> StageCases() {
    // Messages are compared whole, so the closing full stop matters. These three have none, while
    // the CS rows and the PS address rows spell theirs out with one.
    constexpr const char* kNull = "Null pointer passed as argument";
    constexpr const char* kModifier = "Invalid modifier mask";
    constexpr const char* kAddress = "Invalid shader address";
    // For the PS exports null is a valid request to unbind the pixel shader, not an error. The
    // typed pointer lets Call deduce the block type. Those runs write fewer registers and stretch
    // the closing NOP to keep 40 dwords: 4 + 3 + 33, or 4 + 3 + 3 + 30 where the mask is written
    // too.
    const G::PsRegisterBlock* no_ps = nullptr;
    return {
        // Compute.
        {"CS", "sceGnmSetCsShader", 25, Call("sceGnmSetCsShader", &kCs), CsRun(kRsrc1)},
        {"CS, modifier 0x40 keeps bits 24-25", "sceGnmSetCsShaderWithModifier", 25,
         Call("sceGnmSetCsShaderWithModifier", &kCs, 0x40u), CsRun(kRsrc1Sgprs1Kept)},
        {"CS, modifier 0", "sceGnmSetCsShaderWithModifier", 25,
         Call("sceGnmSetCsShaderWithModifier", &kCs, 0u), CsRun(kRsrc1)},
        {"CS refuses modifier 0x01000000", "sceGnmSetCsShaderWithModifier", 25,
         Call("sceGnmSetCsShaderWithModifier", &kCs, 0x01000000u), {}, "Invalid modifier mask."},
        {"CS, null block", "sceGnmSetCsShader", 25,
         Call("sceGnmSetCsShader", static_cast<const G::CsRegisterBlock*>(nullptr)), {},
         "Null pointer in shader registers."},
        {"CS, word 1 = 1", "sceGnmSetCsShaderWithModifier", 25,
         Call("sceGnmSetCsShaderWithModifier", High(kCs), 0x40u), {},
         "Invalid shader address."},
        // Export.
        {"ES", "sceGnmSetEsShader", 20, Call("sceGnmSetEsShader", &kEs, 0u), EsRun(kRsrc1)},
        {"ES, modifier 0x40 clears bits 24-25", "sceGnmSetEsShader", 20,
         Call("sceGnmSetEsShader", &kEs, 0x40u), EsRun(kRsrc1Sgprs1Cleared)},
        {"ES, modifier 0x01000000", "sceGnmSetEsShader", 20,
         Call("sceGnmSetEsShader", &kEs, 0x01000000u), EsRun(kRsrc1VgprComp1)},
        {"ES, modifier bit 0", "sceGnmSetEsShader", 20, Call("sceGnmSetEsShader", &kEs, 1u), {},
         kModifier},
        {"ES, null block", "sceGnmSetEsShader", 20,
         Call("sceGnmSetEsShader", static_cast<const G::EsRegisterBlock*>(nullptr), 0x40u), {},
         kNull},
        // Geometry.
        {"GS", "sceGnmSetGsShader", 29, Call("sceGnmSetGsShader", &kGs),
         Run({Sh(0x88, {kLo, 0}), Sh(0x8A, {kRsrc1, kRsrc2}), Ctx(0x2E5, {0x51}),
              Ctx(0x29B, {0x52}), Ctx(0x2E4, {0x53}), Nop(12)})},
        {"GS update", "sceGnmUpdateGsShader", 29, Call("sceGnmUpdateGsShader", &kGs),
         Run({Sh(0x88, {kLo, 0}), Sh(0x8A, {kRsrc1, kRsrc2}), Cu(0x2E5, {0x51}),
              Cu(0x29B, {0x52}), Cu(0x2E4, {0x53}), Nop(12)})},
        {"GS, null block", "sceGnmSetGsShader", 29,
         Call("sceGnmSetGsShader", static_cast<const G::GsRegisterBlock*>(nullptr)), {}, kNull},
        {"GS update, null block", "sceGnmUpdateGsShader", 29,
         Call("sceGnmUpdateGsShader", static_cast<const G::GsRegisterBlock*>(nullptr)), {}, kNull},
        {"GS update, word 1 = 1", "sceGnmUpdateGsShader", 29,
         Call("sceGnmUpdateGsShader", High(kGs)), {}, kAddress},
        // Hull.
        {"HS", "sceGnmSetHsShader", 30, Call("sceGnmSetHsShader", &kHs, kLsHsConfig),
         Run({Sh(0x108, {kLo, 0}), Sh(0x10A, {kRsrc1, kRsrc2}),
              Ctx(0x286, {0x41800000, 0x3F800000}), Ctx(0x2DB, {0x61}),
              Ctx(0x2D6, {kLsHsConfig}), Nop(12)})},
        {"HS update", "sceGnmUpdateHsShader", 30, Call("sceGnmUpdateHsShader", &kHs, kLsHsConfig),
         Run({Sh(0x108, {kLo, 0}), Sh(0x10A, {kRsrc1, kRsrc2}),
              Cu(0x286, {0x41800000, 0x3F800000}), Cu(0x2DB, {0x61}), Cu(0x2D6, {kLsHsConfig}),
              Nop(12)})},
        {"HS update, null block", "sceGnmUpdateHsShader", 30,
         Call("sceGnmUpdateHsShader", static_cast<const G::HsRegisterBlock*>(nullptr), 0u), {},
         kNull},
        {"HS, null block", "sceGnmSetHsShader", 30,
         Call("sceGnmSetHsShader", static_cast<const G::HsRegisterBlock*>(nullptr), 0u), {}, kNull},
        {"HS, word 1 = 1", "sceGnmSetHsShader", 30, Call("sceGnmSetHsShader", High(kHs), 0u), {},
         kAddress},
        // Local: RSRC2 written alone, then with RSRC1.
        {"LS", "sceGnmSetLsShader", 23, Call("sceGnmSetLsShader", &kLs, 0u), LsRun(kRsrc1)},
        {"LS, modifier 0x40 keeps bits 24-25", "sceGnmSetLsShader", 23,
         Call("sceGnmSetLsShader", &kLs, 0x40u), LsRun(kRsrc1Sgprs1Kept)},
        {"LS, modifier 0x01000000", "sceGnmSetLsShader", 23,
         Call("sceGnmSetLsShader", &kLs, 0x01000000u), LsRun(kRsrc1VgprComp1)},
        {"LS, modifier bit 31", "sceGnmSetLsShader", 23,
         Call("sceGnmSetLsShader", &kLs, 0x80000000u), {}, kModifier},
        {"LS, null block", "sceGnmSetLsShader", 23,
         Call("sceGnmSetLsShader", static_cast<const G::LsRegisterBlock*>(nullptr), 0u), {}, kNull},
        {"LS, word 1 = 1", "sceGnmSetLsShader", 23, Call("sceGnmSetLsShader", High(kLs), 0u), {},
         kAddress},
        // Pixel.
        {"PS", "sceGnmSetPsShader", 40, Call("sceGnmSetPsShader", &kPs), PsRun()},
        {"PS 350", "sceGnmSetPsShader350", 40, Call("sceGnmSetPsShader350", &kPs), PsRun()},
        {"PS update", "sceGnmUpdatePsShader", 40, Call("sceGnmUpdatePsShader", &kPs),
         PsUpdateRun()},
        {"PS 350 update", "sceGnmUpdatePsShader350", 40, Call("sceGnmUpdatePsShader350", &kPs),
         PsUpdateRun()},
        {"PS, no pixel shader", "sceGnmSetPsShader", 40, Call("sceGnmSetPsShader", no_ps),
         Run({Sh(0x8, {0, 0}), Ctx(0x203, {0}), Nop(33)})},
        {"PS 350, no pixel shader", "sceGnmSetPsShader350", 40,
         Call("sceGnmSetPsShader350", no_ps),
         Run({Sh(0x8, {0, 0}), Ctx(0x203, {0}), Ctx(0x8F, {0xF}), Nop(30)})},
        {"PS update, no pixel shader", "sceGnmUpdatePsShader", 40,
         Call("sceGnmUpdatePsShader", no_ps), Run({Sh(0x8, {0, 0}), Cu(0x203, {0}), Nop(33)})},
        {"PS 350 update, no pixel shader: the mask is a real write", "sceGnmUpdatePsShader350", 40,
         Call("sceGnmUpdatePsShader350", no_ps),
         Run({Sh(0x8, {0, 0}), Cu(0x203, {0}), Ctx(0x8F, {0xF}), Nop(30)})},
        {"PS, word 1 = 1", "sceGnmSetPsShader", 40, Call("sceGnmSetPsShader", High(kPs)), {},
         "Invalid shader address."},
        {"PS 350 update, word 1 = 1", "sceGnmUpdatePsShader350", 40,
         Call("sceGnmUpdatePsShader350", High(kPs)), {}, "Invalid shader address."},
        // Vertex.
        {"VS", "sceGnmSetVsShader", 29, Call("sceGnmSetVsShader", &kVs, 0u), VsRun(kRsrc1)},
        {"VS, modifier 0x40 clears bits 24-25", "sceGnmSetVsShader", 29,
         Call("sceGnmSetVsShader", &kVs, 0x40u), VsRun(kRsrc1Sgprs1Cleared)},
        {"VS, modifier 0x01000000", "sceGnmSetVsShader", 29,
         Call("sceGnmSetVsShader", &kVs, 0x01000000u), VsRun(kRsrc1VgprComp1)},
        {"VS update", "sceGnmUpdateVsShader", 29, Call("sceGnmUpdateVsShader", &kVs, 0x40u),
         Run({Sh(0x48, {kLo, 0}), Sh(0x4A, {kRsrc1Sgprs1Cleared, kRsrc2}), Cu(0x207, {0x83}),
              Cu(0x1B1, {0x81}), Cu(0x1C3, {0x82}), Nop(12)})},
        {"VS, modifier bit 10", "sceGnmSetVsShader", 29, Call("sceGnmSetVsShader", &kVs, 0x400u),
         {}, kModifier},
        {"VS, null block", "sceGnmSetVsShader", 29,
         Call("sceGnmSetVsShader", static_cast<const G::VsRegisterBlock*>(nullptr), 0u), {}, kNull},
        {"VS update, null block", "sceGnmUpdateVsShader", 29,
         Call("sceGnmUpdateVsShader", static_cast<const G::VsRegisterBlock*>(nullptr), 0u), {},
         kNull},
        // The block is checked before its modifier, the modifier before the address.
        {"VS, word 1 = 1 and a bad modifier", "sceGnmSetVsShader", 29,
         Call("sceGnmSetVsShader", High(kVs), 0x400u), {}, kModifier},
        {"VS, word 1 = 1", "sceGnmSetVsShader", 29, Call("sceGnmSetVsShader", High(kVs), 0x40u),
         {}, kAddress},
        // Built-in shaders: ids that do not exist (placement is tested with guest memory).
        {"embedded VS id 1", "sceGnmSetEmbeddedVsShader", 29,
         CallEmbedded("sceGnmSetEmbeddedVsShader", 1), {}, "Unknown shader id 1",
         G::kUnknownEmbeddedShader},
        {"embedded PS id 2", "sceGnmSetEmbeddedPsShader", 40,
         CallEmbedded("sceGnmSetEmbeddedPsShader", 2), {}, "Unknown shader id 2",
         G::kUnknownEmbeddedShader},
    };
}

class GnmShaderStageExports : public testing::Test {
protected:
    void SetUp() override {
        // The reset comes first so that registration starts from an empty registry, whatever an
        // earlier test in this process left there.
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
    }
    void TearDown() override {
        hle_registry_reset_for_testing();
    }

    // The lines of one call: its "called" trace line and what follows.
    static std::vector<TestSupport::GpuLogLine> LinesOf(const std::function<void()>& call) {
        // Drops the lines logged before, so that the second Take returns those of this call alone.
        TestSupport::GpuLogCapture::Take();
        call();
        return TestSupport::GpuLogCapture::Take();
    }
};

size_t WholePacketDwords(const Words& buffer, size_t run) {
    // Steps from header to header and returns the first packet boundary at or after `run`. The
    // result equals `run` only if the packets tile it exactly: the CS run passes through 4, 8, 13
    // and 25, while a NOP one dword too long would end at 26.
    size_t at = 0;
    while (at < run) {
        at += AmdGpu::PM4Type3Header{buffer[at]}.PacketDwords();
    }
    return at;
}

TEST_F(GnmShaderStageExports, RunsAsWrittenOrRefused) {
    // The threshold has to be trace, because the "called" line that each row checks is logged at
    // that level.
    TestSupport::GpuLogCapture capture("Lib.GnmDriver:trace");
    // Canary dwords behind the run, there to show an export that writes too far.
    constexpr uint32_t kSpare = 11;
    for (const StageCase& row : StageCases()) {
        SCOPED_TRACE(row.what);
        Words buffer(row.run + kSpare, kFill);
        int32_t result = 0;
        const auto lines = LinesOf([&] { result = row.call(buffer.data(), row.run); });
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0].function, row.name);
        EXPECT_EQ(lines[0].message, "called");
        EXPECT_EQ(lines[0].level, GpuLogLevel::Trace);
        if (!row.words) {
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(buffer, Words(row.run + kSpare, kFill)) << "a refusal writes nothing";
            // A refusal with a message logs two lines, the trace line and the error; one without
            // logs the trace line alone.
            ASSERT_EQ(lines.size(), row.message ? 2u : 1u);
            if (row.message) {
                EXPECT_EQ(lines[1].message, row.message);
                EXPECT_EQ(lines[1].level, GpuLogLevel::Error);
                EXPECT_EQ(lines[1].function, row.name);
            }
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(lines.size(), 1u);
        // Checks the table against itself: the length of the expected packets must agree with the
        // size handed to the export.
        ASSERT_EQ(row.words->size(), row.run);
        EXPECT_EQ(Words(buffer.begin(), buffer.begin() + row.run), *row.words);
        EXPECT_EQ(Words(buffer.begin() + row.run, buffer.end()), Words(kSpare, kFill));
        EXPECT_EQ(WholePacketDwords(buffer, row.run), row.run) << "whole packets to the end";

        // One dword short: refused without a message, nothing written.
        Words short_buffer(row.run + kSpare, kFill);
        const auto short_lines = LinesOf([&] {
            EXPECT_EQ(row.call(short_buffer.data(), row.run - 1), -1);
        });
        EXPECT_EQ(short_lines.size(), 1u);
        EXPECT_EQ(short_buffer, Words(row.run + kSpare, kFill));
        // A larger size: exactly the run.
        Words large_buffer(row.run + kSpare, kFill);
        EXPECT_EQ(row.call(large_buffer.data(), row.run + kSpare), 0);
        EXPECT_EQ(large_buffer, buffer);
        // A null command buffer is refused even when the size is right.
        EXPECT_EQ(row.call(nullptr, row.run), -1);
    }
}

// The closing NOP reaches exactly the run's last dword.
TEST_F(GnmShaderStageExports, ClosingNopEndsTheRun) {
    // The GS run has two SH pairs and three single context writes before the NOP: 4 + 4 + 3 + 3 +
    // 3 = 17. The header's count of 0xA means 12 dwords, which ends at 29.
    Words buffer(29, kFill);
    ASSERT_EQ(G::sceGnmSetGsShader(buffer.data(), 29, &kGs), 0);
    EXPECT_EQ(buffer[17], 0xC00A1000u);
    EXPECT_EQ(buffer[18], 0u);
    EXPECT_EQ(17 + AmdGpu::PM4Type3Header{buffer[17]}.PacketDwords(), 29u);
}

// Run by the command processor: an update keeps the context registers the set form wrote, and
// the no-pixel-shader update of the newer form writes the colour mask.
TEST_F(GnmShaderStageExports, TheCommandProcessorAppliesTheRuns) {
    // Declared before the processor so that it is destroyed after it; the processor holds a
    // pointer to it.
    TestSupport::FakeRasterizer fake;
    AmdGpu::Liverpool liverpool;
    liverpool.AttachRasterizer(&fake);
    auto run = [&](const Words& dcb) {
        // Runs the buffer as a coroutine on this thread. The runs contain nothing to wait for, so
        // one Resume has to finish it.
        AmdGpu::Liverpool::Task task = AmdGpu::Liverpool::ProcessGraphics(liverpool, dcb, {}, -1);
        task.Resume();
        EXPECT_TRUE(task.Finished());
    };

    // Differs from kVs in its address, RSRC2 and context values, so each register read below tells
    // which of the two calls wrote it last.
    G::VsRegisterBlock next = kVs;
    next.program_lo = 0x00CD5678;
    next.rsrc2 = 0x14;
    next.spi_vs_out_config = 0x91;
    next.spi_shader_pos_format = 0x92;
    next.pa_cl_vs_out_cntl = 0x93;
    // Two VS runs and two PS runs back to back, starting at 0, 29, 58 and 98. Each run ends with a
    // NOP that reaches its last dword, so the processor finds the next header right behind it.
    Words dcb(2 * 29 + 2 * 40, kFill);
    ASSERT_EQ(G::sceGnmSetVsShader(dcb.data(), 29, &kVs, 0), 0);
    ASSERT_EQ(G::sceGnmUpdateVsShader(dcb.data() + 29, 29, &next, 0x40), 0);
    ASSERT_EQ(G::sceGnmSetPsShader(dcb.data() + 58, 40, &kPs), 0);
    ASSERT_EQ(G::sceGnmUpdatePsShader350(dcb.data() + 98, 40, nullptr), 0);
    run(dcb);

    const auto& regs = liverpool.regs;
    // The SH registers follow the update, including RSRC1 with the 0x40 modifier applied.
    EXPECT_EQ(regs[Reg::SPI_SHADER_PGM_LO_VS], 0x00CD5678u);
    EXPECT_EQ(regs[Reg::SPI_SHADER_PGM_HI_VS], 0u);
    EXPECT_EQ(regs[Reg::SPI_SHADER_PGM_RSRC1_VS], kRsrc1Sgprs1Cleared);
    EXPECT_EQ(regs[Reg::SPI_SHADER_PGM_RSRC2_VS], 0x14u);
    // Still the values of kVs: the update carried 0x91 to 0x93 inside NOPs.
    EXPECT_EQ(regs[Reg::SPI_VS_OUT_CONFIG], 0x81u);
    EXPECT_EQ(regs[Reg::SPI_SHADER_POS_FORMAT], 0x82u);
    EXPECT_EQ(regs[Reg::PA_CL_VS_OUT_CNTL], 0x83u);

    EXPECT_EQ(regs[Reg::SPI_SHADER_PGM_LO_PS], 0u);
    EXPECT_EQ(regs[Reg::SPI_SHADER_PGM_RSRC1_PS], kRsrc1) << "the null run leaves resources";
    // The null update writes this one for real, replacing the 0x78 from kPs, while 0x203 below
    // went out as a skipped packet and keeps 0x77.
    EXPECT_EQ(regs[Reg::CB_SHADER_MASK], 0xFu);
    EXPECT_EQ(regs[Reg::DB_SHADER_CONTROL], 0x77u);
    EXPECT_EQ(regs[Reg::SPI_SHADER_COL_FORMAT], 0x72u);
}

} // namespace shader_stage_test
