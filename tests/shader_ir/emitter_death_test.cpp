// Every refused call of the emitter: the process stops with exit code 23 and
// the log line names the method and the reason.
#include <algorithm>
#include <functional>
#include <string>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "emitter_fixture.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {
namespace {

using AmdGpu::NumberFormat;
using Test::kStopExitCode;

// Provokes refused emitter calls one at a time in death tests and compares the exit code and the
// logged text with what a Stop expects. Such a row pairs a deferred call with the function name
// and message it should log; Run executes it under EXPECT_EXIT, with Pattern turning the row into
// a regular expression. Some tests write their rows by hand through CALL, while the number-format
// and width tests walk a grid of inputs and leave out the accepted pairings. The deferred calls
// refer to fixture operands and test locals, so Run has to finish before the test body returns.
struct Stop {
    // Shown when the row fails, so that a failure inside the loop of Run can be traced to one
    // call.
    std::string call;
    // A closure, because the refused call ends the process: it must not run while the table is
    // being built, but in the child process that EXPECT_EXIT starts.
    std::function<void()> run;
    // The function named in the log line and the message, both literal.
    std::string function;
    // Has to hold the logged text up to its very end, since Pattern expects a newline right after
    // it. When the text ends in a source line, leave the number off and set line_follows.
    std::string message;
    // The invalid-type stop ends in the caller's source line.
    bool line_follows = false;
    // Where the stop is logged; the emitter's own files unless given.
    std::string file = "ir_emitter[a-z_]*\\.cpp";
};

// Puts a backslash before each regex metacharacter so that a literal text matches itself.
// "U32|U64" becomes "U32\|U64", which would otherwise be read as two alternatives, and
// "operator()" becomes "operator\(\)". Newlines pass through unchanged.
std::string EscapeRegex(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // The backslash is itself in the set, so one in the input is doubled instead of escaping
        // the character after it.
        if (std::string_view{"\\^$.|?*+()[]{}"}.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string Pattern(const Stop& stop) {
    // The file goes in unescaped because it is a pattern already. gtest searches for the
    // expression anywhere in the child's error output, so the closing newline is what pins the
    // end: without it, "Invalid bit size 8" would also match a log of "Invalid bit size 80".
    return fmt::format("GPU \\[Debug\\] <Critical> {}:[0-9]+ {}: {}{}\n", stop.file,
                       EscapeRegex(stop.function), EscapeRegex(stop.message),
                       stop.line_follows ? "[0-9]+" : "");
}

class IrEmitterStops : public Test::EmitterFixture {
protected:
    // Gives each row its own child process, so instructions emitted or phis prepended by one call
    // do not reach the parent's blocks or a later row. A call that returns instead of exiting
    // fails its row, and as the check is an EXPECT, the remaining rows still run.
    void Run(const std::vector<Stop>& stops) {
        for (const Stop& stop : stops) {
            // Exit code and log text must both match: death by a signal does not satisfy
            // ExitedWithCode, even if the right line was logged before it.
            EXPECT_EXIT(stop.run(), ::testing::ExitedWithCode(kStopExitCode), Pattern(stop))
                << stop.call;
        }
    }

    // ThrowInvalidType's message for a type and the called method's signature.
    static std::string InvalidType(Type type, std::string_view signature) {
        // Ends in "line = " without a number, so rows built from it pass true for line_follows;
        // otherwise Pattern would demand the newline where the digits stand. The type is printed
        // as a number, which for a set is the OR of its flags. The signature is compared character
        // by character, so changing a parameter or return type of the method means changing its
        // row too.
        return fmt::format("Unreachable code!\nInvalid type = {}, functionName = {}, line = ",
                           static_cast<uint32_t>(type), signature);
    }
};

// clang-format off
#define CALL(expr) #expr, [&] { (void)ir.expr; }
// clang-format on

TEST_F(IrEmitterStops, RegistersSelectionConditionsAndMemory) {
    // The closures made by CALL capture this by reference, so it has to outlive the Run call
    // below.
    const BufferInstInfo info{};
    // CALL fills the first two fields of a Stop. The SharedAtomic calls take a U32U64 view, so a
    // plain F32 is stopped while the argument is converted, and it takes a set type to reach the
    // dispatch. The BufferAtomic calls take plain Value operands, so f32, u16 and f64 get as far
    // as ThrowInvalidType. The Condition message ends in a newline, which together with the one
    // added by Pattern matches an empty detail line.
    Run({
        {CALL(GetUserData(ScalarReg{104})), "GetUserData", "Assertion Failed!"},
        {CALL(GetScalarReg(ScalarReg{104})), "GetScalarReg", "Assertion Failed!"},
        {CALL(GetScalarReg<F32>(ScalarReg{104})), "GetScalarReg", "Assertion Failed!"},
        {CALL(GetVectorReg(VectorReg{256})), "GetVectorReg", "Assertion Failed!"},
        {CALL(SetScalarReg(ScalarReg{104}, u32)), "SetScalarReg", "Assertion Failed!"},
        {CALL(SetVectorReg(VectorReg{256}, f32)), "SetVectorReg", "Assertion Failed!"},
        {CALL(Select(u1, f32, u32)), "Select", "Unreachable code!\nMismatching types F32 and U32"},
        {CALL(Select(u1, f64, f64)), "Select", "Unreachable code!\nInvalid type F64"},
        {CALL(Select(u1, u32x2, u32x2)), "Select", "Unreachable code!\nInvalid type U32x2"},
        {CALL(Condition(IR::Condition{8})), "Condition", "Unreachable code!\n"},
        {CALL(LoadShared(8, false, u32)), "LoadShared", "Unreachable code!\nInvalid bit size 8"},
        {CALL(WriteShared(128, u32, u32)), "WriteShared",
         "Unreachable code!\nInvalid bit size 128"},
        {CALL(LoadBufferU32(0, u32x4, u32, info)), "LoadBufferU32",
         "Unreachable code!\nInvalid number of dwords 0"},
        {CALL(LoadBufferU32(5, u32x4, u32, info)), "LoadBufferU32",
         "Unreachable code!\nInvalid number of dwords 5"},
        {CALL(LoadBufferF32(5, u32x4, u32, info)), "LoadBufferF32",
         "Unreachable code!\nInvalid number of dwords 5"},
        {CALL(StoreBufferU32(0, u32x4, u32, u32, info)), "StoreBufferU32",
         "Unreachable code!\nInvalid number of dwords 0"},
        {CALL(StoreBufferF32(-1, u32x4, u32, f32, info)), "StoreBufferF32",
         "Unreachable code!\nInvalid number of dwords -1"},
        // F32 data never reaches the emitter: its typed view refuses it first.
        {CALL(SharedAtomicIAdd(u32, f32, false)), "TypedValue",
         "Assertion Failed!\nIncompatible types U32|U64 and F32", false, "value\\.h"},
        // A set-typed value passes the view but no dispatch table.
        {CALL(SharedAtomicIAdd(u32, SetTyped(Type::U32 | Type::U64), false)), "ThrowInvalidType",
         InvalidType(
             Type::U32 | Type::U64,
             "Shader::IR::U32U64 Shader::IR::IREmitter::SharedAtomicIAdd(const Shader::IR::U32&, "
             "const Shader::IR::U32U64&, bool)"),
         true},
        {CALL(SharedAtomicIMin(u32, SetTyped(Type::U32 | Type::F32), true, false)),
         "ThrowInvalidType",
         InvalidType(
             Type::U32 | Type::F32,
             "Shader::IR::U32U64 Shader::IR::IREmitter::SharedAtomicIMin(const Shader::IR::U32&, "
             "const Shader::IR::U32U64&, bool, bool)"),
         true},
        {CALL(SharedAtomicCmpSwap(u32, SetTyped(Type::U64 | Type::F64), u64, false)),
         "ThrowInvalidType",
         InvalidType(Type::U64 | Type::F64,
                     "Shader::IR::U32U64 Shader::IR::IREmitter::SharedAtomicCmpSwap(const "
                     "Shader::IR::U32&, "
                     "const Shader::IR::U32U64&, const Shader::IR::U32U64&, bool)"),
         true},
        {CALL(BufferAtomicIAdd(u32x4, u32, f32, info)), "ThrowInvalidType",
         InvalidType(Type::F32, "Shader::IR::Value Shader::IR::IREmitter::BufferAtomicIAdd(const "
                                "Shader::IR::Value&, const Shader::IR::Value&, const "
                                "Shader::IR::Value&, Shader::IR::BufferInstInfo)"),
         true},
        {CALL(BufferAtomicIMin(u32x4, u32, u16, false, info)), "ThrowInvalidType",
         InvalidType(Type::U16, "Shader::IR::Value Shader::IR::IREmitter::BufferAtomicIMin(const "
                                "Shader::IR::Value&, const Shader::IR::Value&, const "
                                "Shader::IR::Value&, bool, Shader::IR::BufferInstInfo)"),
         true},
        {CALL(BufferAtomicIMax(u32x4, u32, f64, true, info)), "ThrowInvalidType",
         InvalidType(Type::F64, "Shader::IR::Value Shader::IR::IREmitter::BufferAtomicIMax(const "
                                "Shader::IR::Value&, const Shader::IR::Value&, const "
                                "Shader::IR::Value&, bool, Shader::IR::BufferInstInfo)"),
         true},
    });
}

TEST_F(IrEmitterStops, InvalidTypeWithoutSourceLocation) {
    // Written out without Pattern, which would accept any line number where this has to be exactly
    // 0. The text holds no regex metacharacters, so it needs no escaping, and the log prefix can
    // be left out because the search is not anchored at the start.
    EXPECT_EXIT(ThrowInvalidType(Type::F32), ::testing::ExitedWithCode(kStopExitCode),
                "ThrowInvalidType: Unreachable code!\nInvalid type = 4096, functionName = , "
                "line = 0\n");
}

TEST_F(IrEmitterStops, Composites) {
    // One value above the upper limit of 4. Together with the rows for 0 and 1 elements it tests
    // the limits from both sides.
    const Value five[] = {u32, u32, u32, u32, u32};
    // Out-of-range elements in extract and insert are logged as "operator()", the name __func__
    // has inside a lambda. The index 1 << 32 is 4294967296: cut to 32 bits it would become 0 and
    // pass, so it has to be compared in full width. Shuffle indices count through both vectors in
    // turn. Two u32x2 offer 0 to 3, so 4 is refused; in 0, 5, 2, 8 on two f32x4 the 8 alone is
    // outside, as 5 names an element of the second vector.
    Run({
        {CALL(CompositeConstruct(u32, f32)), "CompositeConstruct",
         "Unreachable code!\nMismatching types U32 and F32"},
        {CALL(CompositeConstruct(u64, u64)), "ThrowInvalidType",
         InvalidType(Type::U64, "Shader::IR::Value Shader::IR::IREmitter::CompositeConstruct(const "
                                "Shader::IR::Value&, const Shader::IR::Value&)"),
         true},
        {CALL(CompositeConstruct(u32, u32, f32)), "CompositeConstruct",
         "Unreachable code!\nMismatching types U32, U32, and F32"},
        {CALL(CompositeConstruct(f32, u32, f32)), "CompositeConstruct",
         "Unreachable code!\nMismatching types F32, U32, and F32"},
        {CALL(CompositeConstruct(u32x2, u32x2, u32x2)), "ThrowInvalidType",
         InvalidType(Type::U32x2,
                     "Shader::IR::Value Shader::IR::IREmitter::CompositeConstruct(const "
                     "Shader::IR::Value&, const Shader::IR::Value&, const Shader::IR::Value&)"),
         true},
        {CALL(CompositeConstruct(f32, f32, f32, u32)), "CompositeConstruct",
         "Unreachable code!\nMismatching types F32, F32, F32, and U32"},
        {CALL(CompositeConstruct(f64, f64, f64, f64)), "ThrowInvalidType",
         InvalidType(Type::F64,
                     "Shader::IR::Value Shader::IR::IREmitter::CompositeConstruct(const "
                     "Shader::IR::Value&, const Shader::IR::Value&, const Shader::IR::Value&, "
                     "const Shader::IR::Value&)"),
         true},
        {CALL(CompositeConstruct({u32})), "CompositeConstruct",
         "Unreachable code!\nComposite construct with 1 elements, only 2-4 are supported"},
        {CALL(CompositeConstruct(std::span<const Value>{five})), "CompositeConstruct",
         "Unreachable code!\nComposite construct with 5 elements, only 2-4 are supported"},
        {CALL(CompositeConstruct(std::span<const Value>{})), "CompositeConstruct",
         "Unreachable code!\nComposite construct with 0 elements, only 2-4 are supported"},
        {CALL(CompositeExtract(f32x3, 3)), "operator()",
         "Unreachable code!\nOut of bounds element 3"},
        {CALL(CompositeExtract(u32x2, 2)), "operator()",
         "Unreachable code!\nOut of bounds element 2"},
        {CALL(CompositeExtract(u32, 0)), "ThrowInvalidType",
         InvalidType(Type::U32, "Shader::IR::Value Shader::IR::IREmitter::CompositeExtract(const "
                                "Shader::IR::Value&, uint64_t)"),
         true},
        {CALL(CompositeInsert(u32x4, u32, 4)), "operator()",
         "Unreachable code!\nOut of bounds element 4"},
        {CALL(CompositeInsert(f32x2, f32, uint64_t{1} << 32)), "operator()",
         "Unreachable code!\nOut of bounds element 4294967296"},
        {CALL(CompositeInsert(u64, u32, 0)), "ThrowInvalidType",
         InvalidType(Type::U64, "Shader::IR::Value Shader::IR::IREmitter::CompositeInsert(const "
                                "Shader::IR::Value&, const Shader::IR::Value&, uint64_t)"),
         true},
        {CALL(CompositeShuffle(u32x2, u32x2, 0, 4)), "CompositeShuffle",
         "Unreachable code!\nOne or more out of bounds elements 0, 4"},
        {CALL(CompositeShuffle(f32x3, f32x3, 6, 0, 1)), "CompositeShuffle",
         "Unreachable code!\nOne or more out of bounds elements 6, 0, 1"},
        {CALL(CompositeShuffle(f32x4, f32x4, 0, 5, 2, 8)), "CompositeShuffle",
         "Unreachable code!\nOne or more out of bounds elements 0, 5, 2, 8"},
        // Types are compared before the indices are tested.
        {CALL(CompositeShuffle(f32x4, u32x4, 0, 5, 2, 8)), "CompositeShuffle",
         "Unreachable code!\nMismatching types F32x4 and U32x4"},
        // Indices are tested before the vector type is looked up.
        {CALL(CompositeShuffle(u32x3, u32x3, 0, 9)), "CompositeShuffle",
         "Unreachable code!\nOne or more out of bounds elements 0, 9"},
        {CALL(CompositeShuffle(u32x3, u32x3, 0, 1)), "ThrowInvalidType",
         InvalidType(Type::U32x3,
                     "Shader::IR::Value Shader::IR::IREmitter::CompositeShuffle(const "
                     "Shader::IR::Value&, const Shader::IR::Value&, uint64_t, uint64_t)"),
         true},
    });
}

// Each packing method with the formats it accepts; every other value of the
// 4-bit number-format field is a refused pairing.
TEST_F(IrEmitterStops, RefusedNumberFormats) {
    using Method = std::function<void(IREmitter&, NumberFormat)>;
    // A method under test reduced to what the loop below needs, with the number format left open
    // as a parameter of the call.
    struct Packer {
        const char* name;
        // The layout as spelled in the message; a pack method and its unpack counterpart share it.
        const char* kind;
        // Formats for which the call returns. They are skipped, because a row that does not exit
        // would fail.
        std::vector<NumberFormat> accepted;
        Method run;
    };
    const std::vector<NumberFormat> four{NumberFormat::Unorm, NumberFormat::Snorm,
                                         NumberFormat::Uint, NumberFormat::Sint};
    // The 2x16 layout accepts the same four formats as 4x8 and 2_10_10_10 plus Float, so its list
    // is built from theirs.
    std::vector<NumberFormat> five = four;
    five.push_back(NumberFormat::Float);
    const std::vector<NumberFormat> float_only{NumberFormat::Float};
    // The operands fit the layout: two floats for 2x16, four for 4x8 and 2_10_10_10, three for
    // 10_11_11, and a u32 for unpacking. That leaves the format as the reason for a stop.
    const Packer packers[] = {
        {"Pack2x16", "2x16", five,
         [&](IREmitter& e, NumberFormat f) {
             e.Pack2x16(f, f32x2);
         }},
        {"Unpack2x16", "2x16", five,
         [&](IREmitter& e, NumberFormat f) {
             e.Unpack2x16(f, u32);
         }},
        {"Pack4x8", "4x8", four,
         [&](IREmitter& e, NumberFormat f) {
             e.Pack4x8(f, f32x4);
         }},
        {"Unpack4x8", "4x8", four,
         [&](IREmitter& e, NumberFormat f) {
             e.Unpack4x8(f, u32);
         }},
        {"Pack2_10_10_10", "2_10_10_10", four,
         [&](IREmitter& e, NumberFormat f) {
             e.Pack2_10_10_10(f, f32x4);
         }},
        {"Unpack2_10_10_10", "2_10_10_10", four,
         [&](IREmitter& e, NumberFormat f) {
             e.Unpack2_10_10_10(f, u32);
         }},
        {"Pack10_11_11", "10_11_11", float_only,
         [&](IREmitter& e, NumberFormat f) {
             e.Pack10_11_11(f, f32x3);
         }},
        {"Unpack10_11_11", "10_11_11", float_only,
         [&](IREmitter& e, NumberFormat f) {
             e.Unpack10_11_11(f, u32);
         }},
    };
    // Ends up with 100 rows: 11 refused values for each of the two 2x16 methods, 12 for each of
    // the four methods with four formats, and 15 for each of the two that take Float alone, that
    // is 22 + 48 + 30.
    std::vector<Stop> stops;
    for (const Packer& packer : packers) {
        for (uint32_t value = 0; value < 16; ++value) {
            const auto format = static_cast<NumberFormat>(value);
            if (std::find(packer.accepted.begin(), packer.accepted.end(), format) !=
                packer.accepted.end()) {
                continue;
            }
            // format is copied into the closure because it goes out of scope before Run makes the
            // call. packer may stay a reference, since it names an element of packers, which lives
            // to the end of the test. The empty message is replaced below, once the name is known.
            Stop stop{fmt::format("{} format {}", packer.name, value),
                      [&, format] {
                          packer.run(ir, format);
                      },
                      packer.name, ""};
            // Stays empty unless the list macro has an entry with this number: an entry expands to
            // an if that compares value with its number and stores its name as text.
            std::string_view name;
#define DUSKREND_TEST_FORMAT_NAME(number, format_name)                                             \
    if (value == number) {                                                                         \
        name = #format_name;                                                                       \
    }
            AMDGPU_NUMBER_FORMAT_LIST(DUSKREND_TEST_FORMAT_NAME)
#undef DUSKREND_TEST_FORMAT_NAME
            if (name.empty()) {
                // A value without a name stops while its name is looked up.
                stop.function = "NumberFormatName";
                // Has no newline at its end, so the log line must end right after the exclamation
                // mark. The Condition row in the first test expects a further empty line instead.
                stop.message = "Unreachable code!";
            } else {
                // A new entry in the format list needs no edit here. Letting a method accept a
                // further format does need one in its accepted list, as the call would then return
                // and fail its row.
                stop.message = fmt::format("Unreachable code!\nUnsupported {} number format: {}",
                                           packer.kind, name);
            }
            stops.push_back(stop);
        }
    }
    Run(stops);
}

TEST_F(IrEmitterStops, Arithmetic) {
    // Mismatch rows pair types that are legal on their own, such as F32 with F64, so it is the
    // comparison of the operands that stops them. FPSub and IAddCarry get equal operands and are
    // refused at the dispatch instead. FPEqual receives two phis of the same set, which keeps a
    // comparison of operand types from stopping the call first. Flags combine with OR, so F64 |
    // U32 in that call and U32 | F64 in its message are the same number.
    Run({
        {CALL(FPAdd(f32, f64)), "FPAdd", "Unreachable code!\nMismatching types F32 and F64"},
        {CALL(FPMul(f64, f32)), "FPMul", "Unreachable code!\nMismatching types F64 and F32"},
        {CALL(FPSub(f64, f64)), "ThrowInvalidType",
         InvalidType(Type::F64,
                     "Shader::IR::F32F64 Shader::IR::IREmitter::FPSub(const Shader::IR::F32F64&, "
                     "const Shader::IR::F32F64&)"),
         true},
        {CALL(FPFma(f32, f32, f64)), "FPFma",
         "Unreachable code!\nMismatching types F32, F32, and F64"},
        {CALL(FPClamp(f64, f32, f32)), "FPClamp",
         "Unreachable code!\nMismatching types F64, F32, and F32"},
        {CALL(FPLessThan(f32, f64, false)), "FPLessThan",
         "Unreachable code!\nMismatching types F32 and F64"},
        {CALL(FPGreaterThanEqual(f64, f32)), "FPGreaterThanEqual",
         "Unreachable code!\nMismatching types F64 and F32"},
        {CALL(FPOrdered(f64, f32)), "FPOrdered",
         "Unreachable code!\nMismatching types F64 and F32"},
        {CALL(FPUnordered(f32, f64)), "FPUnordered",
         "Unreachable code!\nMismatching types F32 and F64"},
        {CALL(FPAbs(SetTyped(Type::F32 | Type::F64))), "ThrowInvalidType",
         InvalidType(Type::F32 | Type::F64,
                     "Shader::IR::F32F64 Shader::IR::IREmitter::FPAbs(const Shader::IR::F32F64&)"),
         true},
        {CALL(FPEqual(SetTyped(Type::F64 | Type::U32), SetTyped(Type::F64 | Type::U32))),
         "ThrowInvalidType",
         InvalidType(Type::U32 | Type::F64, "Shader::IR::U1 Shader::IR::IREmitter::FPEqual(const "
                                            "Shader::IR::F32F64&, const Shader::IR::"
                                            "F32F64&, bool)"),
         true},
        {CALL(IAdd(u32, u64)), "IAdd", "Unreachable code!\nMismatching types U32 and U64"},
        {CALL(BitwiseXor(u64, u32)), "BitwiseXor",
         "Unreachable code!\nMismatching types U64 and U32"},
        {CALL(IAddCarry(u64, u64)), "ThrowInvalidType",
         InvalidType(Type::U64,
                     "Shader::IR::Value Shader::IR::IREmitter::IAddCarry(const Shader::IR::"
                     "U32U64&, const Shader::IR::U32U64&)"),
         true},
        {CALL(BitFieldInsert(u64, u32, u32, u32)), "BitFieldInsert",
         "Unreachable code!\nMismatching types U64 and U32"},
        {CALL(ILessThan(u32, u64, true)), "ILessThan",
         "Unreachable code!\nMismatching types U32 and U64"},
        {CALL(IEqual(u64, u32)), "IEqual", "Unreachable code!\nMismatching types U64 and U32"},
        {CALL(INotEqual(u32, u64)), "INotEqual",
         "Unreachable code!\nMismatching types U32 and U64"},
        {CALL(BitCount(SetTyped(Type::U32 | Type::U64))), "ThrowInvalidType",
         InvalidType(Type::U32 | Type::U64,
                     "Shader::IR::U32 Shader::IR::IREmitter::BitCount(const Shader::IR::U32U64&)"),
         true},
        {CALL(ShiftLeftLogical(SetTyped(Type::U64 | Type::F32), u32)), "ThrowInvalidType",
         InvalidType(Type::U64 | Type::F32,
                     "Shader::IR::U32U64 Shader::IR::IREmitter::ShiftLeftLogical(const "
                     "Shader::IR::U32U64&, "
                     "const Shader::IR::U32&)"),
         true},
    });
}

TEST_F(IrEmitterStops, FloatToIntegerConversions) {
    // The width 32 is accepted by ConvertFToU, so its f64 row gets past the width test and stops
    // at the type. ConvertFToI with false hands over to ConvertFToU, which is why the expected
    // signature names that method and not the one called.
    Run({
        {CALL(ConvertFToS(64, f32)), "ConvertFToS",
         "Unreachable code!\nInvalid destination bitsize 64"},
        {CALL(ConvertFToS(16, f64)), "ConvertFToS",
         "Unreachable code!\nInvalid destination bitsize 16"},
        {CALL(ConvertFToU(64, f32)), "ConvertFToU",
         "Unreachable code!\nInvalid destination bitsize 64"},
        {CALL(ConvertFToU(32, f64)), "ThrowInvalidType",
         InvalidType(Type::F64, "Shader::IR::U32U64 Shader::IR::IREmitter::ConvertFToU(size_t, "
                                "const Shader::IR::F32F64&)"),
         true},
        {CALL(ConvertFToI(32, false, f64)), "ThrowInvalidType",
         InvalidType(Type::F64, "Shader::IR::U32U64 Shader::IR::IREmitter::ConvertFToU(size_t, "
                                "const Shader::IR::F32F64&)"),
         true},
        {CALL(ConvertFToS(32, SetTyped(Type::F32 | Type::F64))), "ThrowInvalidType",
         InvalidType(
             Type::F32 | Type::F64,
             "Shader::IR::U32U64 Shader::IR::IREmitter::ConvertFToS(size_t, const Shader::IR::"
             "F32F64&)"),
         true},
    });
}

// Width changes: every (width, type) pairing outside the accepted ones.
TEST_F(IrEmitterStops, RefusedWidthPairings) {
    // One immediate for each of the seven scalar types tried. The pairings depend on Type() alone,
    // so the numbers held do not matter.
    const Value by_type[] = {ir.Imm8(uint8_t{1}),   ir.Imm16(uint16_t{1}),  ir.Imm32(1u),
                             ir.Imm64(uint64_t{1}), Value::F16Bits(0x3c00), ir.Imm32(1.0f),
                             ir.Imm64(1.0)};
    struct Method {
        const char* name;
        // Start of the message, which sets SConvert apart from the other two; the source type and
        // the width follow it.
        const char* prefix;
        // Includes widths with no accepted source type, such as 24 for UConvert and 8 for
        // FPConvert.
        std::vector<size_t> widths;
        // Destination width first, then source type. Equal widths are not listed, so UConvert to
        // 32 of a U32 is expected to stop, not to hand back its operand.
        std::vector<std::pair<size_t, Type>> accepted;
        std::function<void(IREmitter&, size_t, const Value&)> run;
    };
    const Method methods[] = {
        {"UConvert",
         "Conversion from",
         {8, 16, 24, 32, 64},
         {{8, Type::U32}, {16, Type::U32}, {32, Type::U16}, {32, Type::U8}, {64, Type::U32}},
         [](IREmitter& e, size_t w, const Value& v) {
             e.UConvert(w, v);
         }},
        {"SConvert",
         "Signed Conversion from",
         {8, 16, 32, 64},
         {{32, Type::U16}, {32, Type::U8}},
         [](IREmitter& e, size_t w, const Value& v) {
             e.SConvert(w, v);
         }},
        {"FPConvert",
         "Conversion from",
         {8, 16, 32, 64},
         {{16, Type::F32}, {32, Type::F64}, {32, Type::F16}, {64, Type::F32}},
         [](IREmitter& e, size_t w, const Value& v) {
             e.FPConvert(w, v);
         }},
    };
    // Ends up with 107 rows. The width methods give 30, 26 and 24: UConvert, for one, tries 5
    // widths with 7 types and skips 5 pairs. The integer-to-float methods add 16 - 2 = 14 and 16 -
    // 3 = 13.
    std::vector<Stop> stops;
    for (const Method& method : methods) {
        for (const size_t width : method.widths) {
            for (const Value& value : by_type) {
                const std::pair<size_t, Type> pairing{width, value.Type()};
                if (std::find(method.accepted.begin(), method.accepted.end(), pairing) !=
                    method.accepted.end()) {
                    continue;
                }
                // For UConvert, width 24 and the U32 value this expects "Conversion from U32 to 24
                // bits". The function is the method's own name, so the method itself has to refuse
                // the operand, not a typed view before it.
                stops.push_back({fmt::format("{} to {} of {}", method.name, width, value.Type()),
                                 [&, width, value] {
                                     method.run(ir, width, value);
                                 },
                                 method.name,
                                 fmt::format("Unreachable code!\n{} {} to {} bits", method.prefix,
                                             value.Type(), width)});
            }
        }
    }

    // Integer to float: chosen by the pair of widths alone.
    struct ToFloat {
        const char* name;
        std::vector<std::pair<size_t, size_t>> accepted; // (dst, src)
        std::function<void(IREmitter&, size_t, size_t)> run;
    };
    // The unsigned conversion accepts one pair more, 16 to 32 bits. So dst=32 src=16 gives a row
    // for ConvertSToF and none for ConvertUToF.
    const ToFloat to_float[] = {
        {"ConvertSToF",
         {{32, 32}, {64, 32}},
         [&](IREmitter& e, size_t dst, size_t src) {
             e.ConvertSToF(dst, src, u32);
         }},
        {"ConvertUToF",
         {{32, 32}, {32, 16}, {64, 32}},
         [&](IREmitter& e, size_t dst, size_t src) {
             e.ConvertUToF(dst, src, u32);
         }},
    };
    for (const ToFloat& method : to_float) {
        for (const size_t dst : {8, 16, 32, 64}) {
            for (const size_t src : {8, 16, 32, 64}) {
                const std::pair<size_t, size_t> pairing{dst, src};
                if (std::find(method.accepted.begin(), method.accepted.end(), pairing) !=
                    method.accepted.end()) {
                    continue;
                }
                stops.push_back(
                    {fmt::format("{} dst={} src={}", method.name, dst, src),
                     [&, dst, src] {
                         method.run(ir, dst, src);
                     },
                     method.name,
                     fmt::format("Unreachable code!\nInvalid bit size combination dst={} src={}",
                                 dst, src)});
            }
        }
    }
    // Has to stay inside the test body, because the closures still refer to methods and to_float,
    // which are gone once it ends.
    Run(stops);
}

TEST_F(IrEmitterStops, DebugPrintArguments) {
    // The limit is 4 arguments, so 5 is the smallest count refused. The stop is an assertion with
    // a detail text, hence the first line differs from the unreachable-code rows.
    Run({
        {CALL(DebugPrint("five", {u32, u32, u32, u32, u32})), "DebugPrint",
         "Assertion Failed!\nDebugPrint only supports up to 4 format args"},
    });
}

} // namespace
} // namespace Shader::IR
