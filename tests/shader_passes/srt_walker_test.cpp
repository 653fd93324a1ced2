// The generated SRT walkers: their code, the offsets they compute, what they do with pointers
// they cannot follow, and the check that stored walker code passes before it may run.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <unistd.h>
#include "tests/common/temp_folder.h"
#include "tests/shader_passes/srt_fixture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// Compiles small programs of constant reads into x86-64 walkers, then checks the machine code and
// the words it copies into the flat buffer. A Walker holds one program: reads go into its block,
// Compile gives them slots and generates the code, Refresh hands over the user data and runs it,
// and At fetches a word by its read. GuestPages sets the address range the walkers may follow, so
// it has to exist before a run that expects to read a table. The code buffer is shared by the
// whole process, so the test that fills it works in a child process.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A compiled walker over a one-block program, with 16 user-data words to run it on.
struct Walker {
    BuiltProgram p{1, {}};
    std::array<uint32_t, 16> user_data{};

    IR::Block& Block() {
        return *p.blocks[0];
    }
    // Call after the last read is added, since the pass fixes slots and code for the reads present
    // now. User data may still change afterwards; Refresh picks it up.
    void Compile() {
        p.Finish();
        Optimization::FlattenExtendedUserdataPass(p.program);
        p.info.user_data = user_data;
    }
    // Copies the test's words in before each run, so a pointer changed after Compile takes effect.
    // Returns the number of words the walker could not read.
    uint32_t Refresh() {
        p.info.user_data = user_data;
        return RefreshFlatBuf(p.info);
    }
    uint32_t At(const Value& read) const {
        return p.info.flat_buffer.at(SlotOf(read));
    }
};

// A table at s4 read at dwords 0 and 1: the smallest walker, instruction by instruction. The
// two neighbouring words are one 8-byte copy; a table outside the guest range zeroes them.
TEST(SrtWalker, OneRootCodeInOrder) {
    Walker w;
    ReadAt(w.Block(), 4, 1);
    ReadAt(w.Block(), 4, 0);
    w.Compile();
    // 16 user-data words come first in the flat buffer, so the two table words take slots 16 and
    // 17.
    EXPECT_EQ(w.p.info.flat_buffer_size, 18u);
    // On entry rdi points at the user data, rsi at the flat buffer and rdx at the run record, kept
    // in r11. s4 is at byte 4 * 4 = 0x10, slot 16 at 16 * 4 = 0x40. The address is cut to 48 bits,
    // and the start and end of the copy are compared with the range at [r11]. Either conditional
    // jump leads to 0x3B, where 2 unread words are counted, the address is noted and zeros are
    // stored; the good path skips that by jumping to 0x4B.
    const std::vector<std::string> expected{
        "mov r11, rdx",
        "push rdi",
        "mov rdi, [rdi+0x10]",
        "mov r10, 0xFFFFFFFFFFFF",
        "and rdi, r10",
        "lea rcx, [rdi]",
        "cmp rcx, [r11]",
        "jb 0x000000000000003B",
        "lea rcx, [rdi+0x08]",
        "cmp rcx, [r11+0x08]",
        "jnbe 0x000000000000003B",
        "mov r10, [rdi]",
        "mov [rsi+0x40], r10",
        "jmp 0x000000000000004B",
        "add dword ptr [r11+0x10], 0x02",
        "mov [r11+0x18], rdi",
        "xor r10d, r10d",
        "mov [rsi+0x40], r10",
        "pop rdi",
        "ret",
    };
    EXPECT_EQ(Lines(DisassembleSrtWalker(WalkerBytes(w.p.info), 0)), expected);
}

// Roots are walked by ascending register whatever order the shader reads them in.
TEST(SrtWalker, RootsInRegisterOrder) {
    Walker w;
    const Value late = ReadAt(w.Block(), 8, 0);
    const Value early = ReadAt(w.Block(), 2, 0);
    w.Compile();
    EXPECT_EQ(SlotOf(early), 16);
    EXPECT_EQ(SlotOf(late), 17);
    const std::vector<std::string> lines = Lines(DisassembleSrtWalker(WalkerBytes(w.p.info), 0));
    std::vector<std::string> root_loads;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(root_loads),
                 [](const std::string& line) { return line.starts_with("mov rdi, [rdi+"); });
    // s2 is loaded from byte 2 * 4 = 0x08 and s8 from 8 * 4 = 0x20. The second load works only if
    // rdi points at the user data again after the first table.
    EXPECT_EQ(root_loads, (std::vector<std::string>{"mov rdi, [rdi+0x08]", "mov rdi, [rdi+0x20]"}));
}

Value OpOf(IR::Block& block, Opcode op, const std::vector<Value>& args) {
    return Value{&*block.PrependNewInst(block.end(), op,
                                        std::span<const Value>{args.data(), args.size()}, 0)};
}

// Computes in C++ what the shader operation gives. Shift counts, field offsets and widths use
// their low five bits; an unmasked shift of a 32-bit value by 32 or more would be undefined in
// C++. Operands an opcode does not use are ignored.
uint32_t Reference(Opcode op, uint32_t a, uint32_t b, uint32_t c) {
    switch (op) {
    case Opcode::IAdd32: return a + b;
    case Opcode::ISub32: return a - b;
    case Opcode::IMul32: return a * b;
    case Opcode::ShiftLeftLogical32: return a << (b & 31);
    case Opcode::ShiftRightLogical32: return a >> (b & 31);
    case Opcode::BitwiseAnd32: return a & b;
    case Opcode::BitwiseOr32: return a | b;
    case Opcode::BitwiseXor32: return a ^ b;
    case Opcode::BitwiseNot32: return ~a;
    case Opcode::UMin32: return std::min(a, b);
    case Opcode::UMax32: return std::max(a, b);
    case Opcode::BitFieldUExtract:
        // For a = 0xABCD, offset 4 and width 8 this is 0xABC & 0xFF = 0xBC. A width of 0, or of 32
        // after masking, gives a mask of 0 and so a result of 0.
        return static_cast<uint32_t>((a >> (b & 31)) & ((uint64_t{1} << (c & 31)) - 1));
    default: return 0;
    }
}

// Shared by the reference test and the objdump test. A new opcode needs a case in Reference, which
// otherwise returns 0, and, unless it takes two operands, a change to the operand counts in both
// tests.
constexpr Opcode kOffsetOps[] = {
    Opcode::IAdd32,       Opcode::ISub32,       Opcode::IMul32,
    Opcode::ShiftLeftLogical32, Opcode::ShiftRightLogical32, Opcode::BitwiseAnd32,
    Opcode::BitwiseOr32,  Opcode::BitwiseXor32, Opcode::BitwiseNot32,
    Opcode::UMin32,       Opcode::UMax32,       Opcode::BitFieldUExtract,
};

// Each opcode of an offset expression, with its operands from user data or immediate, computes
// what the shader computes: the walker reads the table word the reference says.
TEST(SrtWalker, ComputedOffsetsMatchTheReference) {
    GuestPages guest;
    for (uint32_t i = 0; i < 64; ++i) {
        // Every word differs, so the value read tells which dword was fetched: 0x1000 + 5 * 3 can
        // only come from dword 5.
        guest.Words(0)[i] = 0x1000 + i * 3;
    }
    std::mt19937 random{66}; // 32-bit results
    // Operand forms: bit i set = operand i is an instruction (user data s6, s7, s8).
    for (const Opcode op : kOffsetOps) {
        const uint32_t arity = op == Opcode::BitwiseNot32 ? 1 : op == Opcode::BitFieldUExtract ? 3
                                                                                                : 2;
        // Starts at 1, so at least one operand comes from user data. For two operands the forms
        // are 1, 2 and 3: first, second, both.
        for (uint32_t form = 1; form < (1u << arity); ++form) {
            SCOPED_TRACE(fmt::format("{} form {}", IR::NameOf(op), form));
            // The second and third values lie between 0 and 39, so counts above 31 can come up and
            // exercise the masking.
            const std::array<uint32_t, 3> immediates{static_cast<uint32_t>(random()),
                                                     static_cast<uint32_t>(random() % 40),
                                                     static_cast<uint32_t>(random() % 40)};
            Walker w;
            IR::Block& b = w.Block();
            std::vector<Value> args;
            for (uint32_t i = 0; i < arity; ++i) {
                args.push_back((form >> i) & 1 ? UserData(b, 6 + i) : Value{immediates[i]});
            }
            const Value expression = OpOf(b, op, args);
            // Whatever the expression gives, the offset stays within the 64 words of the table.
            const Value offset = Op(b, Opcode::BitwiseAnd32, {expression, Value{63u}});
            const Value read = ReadAt(b, UserData(b, 2), UserData(b, 3), offset);
            w.Compile();
            // Slots for table words start at 16, so 0 means the pass did not place the read.
            ASSERT_NE(SlotOf(read), 0);
            SetPointer(w.user_data, 2, guest.Address(0));
            for (int run = 0; run < 64; ++run) {
                std::array<uint32_t, 3> in{};
                for (uint32_t i = 0; i < arity; ++i) {
                    // Small values too, so that shifts and extracts see in-range counts.
                    const auto drawn = static_cast<uint32_t>(run % 2 ? random() : random() % 48);
                    in[i] = (form >> i) & 1 ? drawn : immediates[i];
                    w.user_data[6 + i] = in[i];
                }
                ASSERT_EQ(w.Refresh(), 0u);
                const uint32_t expected = Reference(op, in[0], in[1], in[2]) & 63;
                ASSERT_EQ(w.At(read), 0x1000 + expected * 3)
                    << in[0] << " " << in[1] << " " << in[2];
            }
        }
    }
}

// A walker with every opcode, read by objdump: the dump lists the same instructions.
TEST(SrtWalker, DisassemblyAgreesWithObjdump) {
    Walker w;
    IR::Block& b = w.Block();
    // Each opcode takes the previous result as its first operand, so a single offset expression
    // holds them all.
    Value offset = UserData(b, 6);
    for (const Opcode op : kOffsetOps) {
        std::vector<Value> args{offset, UserData(b, 7)};
        if (op == Opcode::BitwiseNot32) {
            args.resize(1);
        } else if (op == Opcode::BitFieldUExtract) {
            args.push_back(Value{5u});
        }
        offset = OpOf(b, op, args);
    }
    const Value lo = ReadAt(b, 2, 4);
    ReadAt(b, lo, ReadAt(b, 2, 5), offset);
    // 0x40000000 dwords are 2^32 bytes, more than the signed 32-bit displacement of an x86-64
    // address can hold, so this read needs other code than a small constant offset.
    ReadAt(b, lo, ReadAt(b, 2, 5), Value{0x40000000u}); // beyond a displacement
    w.Compile();
    const std::span<const uint8_t> bytes = WalkerBytes(w.p.info);
    const std::string path =
        (std::filesystem::temp_directory_path() / fmt::format("srt_walker_{}.bin", getpid()))
            .string();
    std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    // Raw bytes carry no header, so format and machine are given by hand. Errors join the output
    // and show up in the failure message.
    const std::string command =
        fmt::format("objdump -D -b binary -m i386:x86-64 -M intel {} 2>&1", path);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << "objdump is needed (binutils)";
    std::string output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        output.append(chunk, n);
    }
    ASSERT_EQ(pclose(pipe), 0) << output;
    std::filesystem::remove(path);

    // "   c:\t4c 8b 57 10 \tmov    r10,QWORD PTR [rdi+0x10]"
    const std::regex line_form{R"(^\s*[0-9a-f]+:\t[0-9a-f ]+\t(.*)$)"};
    std::vector<std::string> theirs;
    for (const std::string& line : Lines(output)) {
        std::smatch match;
        if (std::regex_match(line, match, line_form)) {
            theirs.push_back(match[1]);
        }
    }
    // Same text up to spacing, size words, letter case, number style and mnemonic aliases.
    const auto normal = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        // Longer phrases come first; with the bare ptr ahead of them, a lone qword or dword would
        // stay behind.
        for (const char* word : {"qword ptr", "dword ptr", "ptr", "movabs"}) {
            const std::string replacement = std::string{word} == "movabs" ? "mov" : "";
            for (size_t at; (at = text.find(word)) != std::string::npos;) {
                text.replace(at, std::strlen(word), replacement);
            }
        }
        text = std::regex_replace(text, std::regex{R"(\bja\b)"}, "jnbe");
        text = std::regex_replace(text, std::regex{R"(\bcmova\b)"}, "cmovnbe");
        // Spaces go only after the mnemonic replacements above, which need the word boundaries.
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        std::string numbers;
        const std::regex hex{R"(0x[0-9a-f]+)"};
        auto it = std::sregex_iterator(text.begin(), text.end(), hex);
        size_t last = 0;
        for (; it != std::sregex_iterator(); ++it) {
            numbers += text.substr(last, it->position() - last);
            numbers += std::to_string(std::stoull(it->str(), nullptr, 16));
            last = it->position() + it->length();
        }
        return numbers + text.substr(last);
    };
    const std::vector<std::string> ours = Lines(DisassembleSrtWalker(bytes, 0));
    ASSERT_EQ(ours.size(), theirs.size()) << output;
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(normal(ours[i]), normal(theirs[i])) << ours[i] << " | " << theirs[i];
    }
    EXPECT_EQ(ours.back(), "ret");
}

// Which pointer is bad and in what way. The test handles each kind twice, once to set it up and
// once to make the memory readable.
enum class BadPointer {
    UnmappedPage,
    OutsideGuestMemory,
    Null,
    UnmappedSecondLevel,
    UnmappedTable,
};

// Pointers the walker cannot follow: what it could not read is 0 and counted, the code is not
// touched, and the next refresh after the memory becomes readable reads it.
TEST(SrtWalker, BadPointersReadAsZeroAndAreRetried) {
    struct Case {
        const char* what;
        BadPointer kind;
        uint32_t second_offset; // 1: one 8-byte load of both words; 2: two 4-byte loads
        // Flat-buffer words left at 0. An unmapped first-level table costs 4: the two pointer
        // halves read from it and the two words below them.
        uint32_t unread;
    };
    const Case cases[] = {
        {"table on an unmapped page, word loads", BadPointer::UnmappedPage, 2, 2},
        {"table on an unmapped page, pair load", BadPointer::UnmappedPage, 1, 2},
        {"table in host memory outside guest memory", BadPointer::OutsideGuestMemory, 1, 2},
        {"null table pointer", BadPointer::Null, 2, 2},
        {"second-level pointer to an unmapped page", BadPointer::UnmappedSecondLevel, 1, 2},
        {"first-level table unmapped: its words and the table below", BadPointer::UnmappedTable, 1,
         4},
    };
    // Readable by this process, so no fault would stop the walker; only the range check keeps
    // these words out.
    std::vector<uint32_t> host_table(64, 0x5EC12E7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuestPages guest;
        const bool two_level =
            c.kind == BadPointer::UnmappedSecondLevel || c.kind == BadPointer::UnmappedTable;
        Walker w;
        IR::Block& b = w.Block();
        Value first;
        Value second;
        Value lo;
        Value hi;
        if (two_level) {
            lo = ReadAt(b, 2, 0);
            hi = ReadAt(b, 2, 1);
            first = ReadAt(b, lo, hi, Value{0u});
            second = ReadAt(b, lo, hi, Value{c.second_offset});
        } else {
            first = ReadAt(b, 2, 0);
            second = ReadAt(b, 2, c.second_offset);
        }
        w.Compile();
        // The offsets match the page numbers given to Protect: kBad is page 3, while kInner lies
        // on page 5, which stays readable.
        constexpr uint64_t kGood = 0, kBad = 3 * GuestPages::kPageSize,
                           kInner = 5 * GuestPages::kPageSize;
        const auto put_pair = [&](uint64_t at, uint32_t low_word, uint32_t other_word) {
            guest.Words(at)[0] = low_word;
            guest.Words(at)[c.second_offset] = other_word;
        };
        put_pair(kGood, 11, 22);
        put_pair(kInner, 33, 44);
        switch (c.kind) {
        case BadPointer::UnmappedPage:
            SetPointer(w.user_data, 2, guest.Address(kBad));
            guest.Protect(3, PROT_NONE);
            break;
        case BadPointer::OutsideGuestMemory:
            SetPointer(w.user_data, 2, reinterpret_cast<uint64_t>(host_table.data()));
            break;
        case BadPointer::Null:
            SetPointer(w.user_data, 2, 0);
            break;
        case BadPointer::UnmappedSecondLevel:
            SetPointer(w.user_data, 2, guest.Address(kGood));
            guest.PutPointer(kGood, guest.Address(kBad));
            guest.Protect(3, PROT_NONE);
            break;
        case BadPointer::UnmappedTable:
            SetPointer(w.user_data, 2, guest.Address(kBad));
            // The pointer is written while the page is still writable. It leads to a readable
            // table, so a walker that went on with it would show 33 and 44 instead of zeros.
            guest.PutPointer(kBad, guest.Address(kInner));
            guest.Protect(3, PROT_NONE);
            break;
        }
        const std::span<const uint8_t> code = SrtWalkerCodeRange();
        // A copy taken before any fault; comparing it afterwards shows that the walker recovers
        // without its instructions being rewritten.
        const std::vector<uint8_t> before(code.begin(), code.end());
        EXPECT_EQ(w.Refresh(), c.unread);
        EXPECT_EQ(w.At(first), 0u);
        EXPECT_EQ(w.At(second), 0u);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), code.begin())) << "code changed";

        // The memory becomes readable guest memory: the same walker now reads it.
        switch (c.kind) {
        case BadPointer::UnmappedPage:
            guest.Protect(3, PROT_READ | PROT_WRITE);
            put_pair(kBad, 55, 66);
            break;
        case BadPointer::OutsideGuestMemory:
        case BadPointer::Null:
            // Here the pointer was wrong rather than the page, so the repair is a new pointer in
            // the user data.
            SetPointer(w.user_data, 2, guest.Address(kBad));
            put_pair(kBad, 55, 66);
            break;
        case BadPointer::UnmappedSecondLevel:
            guest.Protect(3, PROT_READ | PROT_WRITE);
            put_pair(kBad, 55, 66);
            break;
        case BadPointer::UnmappedTable:
            guest.Protect(3, PROT_READ | PROT_WRITE);
            guest.PutPointer(kBad, guest.Address(kInner));
            break;
        }
        // No recompilation in between: a failed read must leave nothing behind that would stop the
        // next one.
        EXPECT_EQ(w.Refresh(), 0u);
        if (c.kind == BadPointer::UnmappedTable) {
            EXPECT_EQ(w.At(first), 33u);
            EXPECT_EQ(w.At(second), 44u);
        } else {
            EXPECT_EQ(w.At(first), 55u);
            EXPECT_EQ(w.At(second), 66u);
        }
    }
}

// A fault elsewhere is not the walkers' to take.
TEST(SrtWalker, FaultHandlerDeclinesOtherCode) {
    Platform::ThreadContext context;
    context.rip = reinterpret_cast<uint64_t>(&Reference);
    EXPECT_FALSE(SrtWalkerSignalHandler(&context, 0x1000));
}

// Stored walker code is taken byte for byte; any instruction the generator does not emit is
// refused with the reason, and nothing is appended.
TEST(SrtWalker, StoredCodeIsCheckedBeforeItRuns) {
    GuestPages guest;
    guest.Put(0, {7, 8, 9});
    Walker w;
    const Value a = ReadAt(w.Block(), 2, 0);
    // Dwords 0 and 2 are not neighbours, so the walker copies them with separate 4-byte moves; the
    // byte patterns replaced below rely on that.
    const Value c = ReadAt(w.Block(), 2, 2);
    w.Compile();
    SetPointer(w.user_data, 2, guest.Address(0));
    const std::span<const uint8_t> generated = WalkerBytes(w.p.info);
    const std::vector<uint8_t> bytes(generated.begin(), generated.end());
    const uint32_t size = w.p.info.flat_buffer_size;

    const AppendedSrtWalker copy = AppendSrtWalkerCode(bytes, size);
    ASSERT_NE(copy.walker, nullptr) << copy.error;
    // The copy sits at another address yet must do the same, so the code may not depend on where
    // it lies.
    EXPECT_NE(copy.walker, w.p.info.srt_walker);
    w.p.info.srt_walker = copy.walker;
    EXPECT_EQ(w.Refresh(), 0u);
    EXPECT_EQ(w.At(a), 7u);
    EXPECT_EQ(w.At(c), 9u);

    const auto before_ret = [&](std::initializer_list<uint8_t> insert) {
        std::vector<uint8_t> changed = bytes;
        // end() - 1 is the final ret, so the inserted bytes come right before it and everything
        // ahead stays as generated.
        changed.insert(changed.end() - 1, insert);
        return changed;
    };
    const auto replaced = [&](std::initializer_list<uint8_t> from,
                              std::initializer_list<uint8_t> to) {
        std::vector<uint8_t> changed = bytes;
        const auto at = std::search(changed.begin(), changed.end(), from.begin(), from.end());
        EXPECT_NE(at, changed.end());
        // Overwrites in place, so the length stays the same. A replacement longer than its pattern
        // also covers the byte after it: the row with the jump into an instruction changes the
        // first byte of the displacement that way.
        std::copy(to.begin(), to.end(), at);
        return changed;
    };
    struct Refusal {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t flat_buffer_size;
    };
    // Each row makes one change to code that was accepted above, so a refusal can be put down to
    // it. The row with 17 keeps the code and lowers the size: slots 16 and 17 need a buffer of 18
    // words.
    const Refusal refusals[] = {
        {"a system call", before_ret({0x0F, 0x05}), size},
        {"a call", before_ret({0xE8, 0, 0, 0, 0}), size},
        {"a backward jump", before_ret({0xEB, 0xFE}), size},
        {"a write through the table pointer", before_ret({0x44, 0x89, 0x17}), size},
        {"a pop of the return address", before_ret({0x59}), size},
        {"a store into the user data", replaced({0x44, 0x89, 0x56, 0x40}, {0x44, 0x89, 0x56, 0x00}),
         size},
        {"a store past the flat buffer", bytes, 17},
        {"no run record taken at entry", std::vector<uint8_t>(bytes.begin() + 3, bytes.end()),
         size},
        {"no ret at the end", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), size},
        {"a jump into an instruction", replaced({0x0F, 0x82}, {0x0F, 0x82, 0x01}), size},
        {"a segment override", replaced({0x44, 0x8B, 0x17}, {0x64, 0x8B, 0x17}), size},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const size_t used = SrtWalkerCodeRange().size();
        const AppendedSrtWalker result = AppendSrtWalkerCode(r.code, r.flat_buffer_size);
        EXPECT_EQ(result.walker, nullptr);
        EXPECT_NE(result.error.find("stored SRT walker refused"), std::string::npos)
            << result.error;
        EXPECT_EQ(SrtWalkerCodeRange().size(), used);
    }
}

// Compile threads generate walkers at once while others run them over a table half of whose
// reads fault: each walker's code is whole and every run reads what it should.
TEST(SrtWalker, ConcurrentGenerationAndFaultingRuns) {
    GuestPages guest;
    guest.Put(0, {100, 101, 102, 103});
    guest.Protect(2, PROT_NONE);
    Walker faulting;
    const Value good = ReadAt(faulting.Block(), 2, 1);
    const Value lo = ReadAt(faulting.Block(), 2, 4);
    const Value hi = ReadAt(faulting.Block(), 2, 5);
    const Value bad = ReadAt(faulting.Block(), lo, hi, Value{3u});
    faulting.Compile();
    // Dwords 4 and 5 are bytes 16 to 23, so the second-level pointer goes to offset 16 and leads
    // to the inaccessible page.
    guest.PutPointer(16, guest.Address(2 * GuestPages::kPageSize));
    SetPointer(faulting.user_data, 2, guest.Address(0));
    faulting.p.info.user_data = faulting.user_data;

    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Even threads generate and run walkers of their own; odd ones share the code of
                // the faulting walker.
                if (t % 2 == 0) {
                    Walker w;
                    const Value read = ReadAt(w.Block(), 6, static_cast<uint32_t>(i % 4));
                    w.Compile();
                    SetPointer(w.user_data, 6, guest.Address(0));
                    failed = failed || w.Refresh() != 0 || w.At(read) != 100u + i % 4;
                } else {
                    // The flat buffer belongs to this run only.
                    std::vector<uint32_t> flat(faulting.p.info.flat_buffer_size, 0);
                    std::copy(faulting.user_data.begin(), faulting.user_data.end(), flat.begin());
                    // Called directly instead of through Refresh, which would have the threads
                    // write to the same Info.
                    const SrtWalkerResult result =
                        RunSrtWalker(faulting.p.info.srt_walker, flat.data());
                    failed = failed || result.unread_words != 1 || flat[SlotOf(good)] != 101u ||
                             flat[SlotOf(bad)] != 0u;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed);
}

// The child side of the full-buffer test: 0 when stored code and a compilation are refused with
// the reason once the 32 MiB are used up.
int FullBufferChild() {
    // Valid walkers of decreasing size (the run record taken, 10-byte moves, ret) until not
    // even the smallest fits.
    const auto walker_of = [](size_t moves) {
        std::vector<uint8_t> code{0x49, 0x89, 0xD3};
        for (size_t i = 0; i < moves; ++i) {
            code.insert(code.end(), {0x49, 0xBA, 1, 2, 3, 4, 5, 6, 7, 8}); // mov r10, imm64
        }
        code.push_back(0xC3);
        return code;
    };
    std::string error;
    // 131072 moves make a walker of about 1.3 MB, so some 25 of them fit. After each refusal the
    // count halves, down to 0; when even the 4-byte walker is refused, the buffer is full.
    for (size_t moves = 1u << 17;;) {
        error = AppendSrtWalkerCode(walker_of(moves), 16).error;
        if (!error.empty()) {
            if (moves == 0) {
                break;
            }
            moves /= 2;
        }
    }
    if (error.find("SRT walker code buffer full") == std::string::npos) {
        return 2;
    }
    // Compile has to report the full buffer by throwing: a wrong message gives 3, no exception 4.
    Walker w;
    ReadAt(w.Block(), 2, 0);
    try {
        w.Compile();
    } catch (const Optimization::SrtWalkerError& compile_error) {
        return std::string{compile_error.what()}.find("full") != std::string::npos ? 0 : 3;
    }
    return 4;
}

// Runs in a fresh process: it uses up the process-wide code buffer.
TEST(SrtWalker, FullCodeBufferFailsWithAClearError) {
    // This style starts the test binary again instead of only forking, so the child begins with
    // its own code buffer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(FullBufferChild()), ::testing::ExitedWithCode(0), "");
}

// The child side of the dump test: 0 when the dump is as expected.
int SrtDumpChild() {
    TempFolder temp;
    // Both variables have to be set before Compile, as the dump is written while the walker is
    // generated.
    setenv("DUSKREND_GPU_USER_DIR", temp.path().c_str(), 1);
    setenv("DUSKREND_DUMP_SHADERS", "1", 1);
    Walker w;
    w.p.info.pgm_hash = 0x00000000c0dedbadull;
    ReadAt(w.Block(), 4, 0);
    ReadAt(w.Block(), 4, 3);
    w.Compile();
    const auto folder = temp.path() / "shader" / "dumps";
    const auto file = folder / "cs_0x00000000c0dedbad.srtprogram.txt";
    std::ifstream in{file};
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::vector<std::string> lines = Lines(text);
    // Disassembled at the walker's real address, since the dump shows jump targets as absolute
    // addresses.
    const std::vector<std::string> expected = Lines(DisassembleSrtWalker(
        WalkerBytes(w.p.info), reinterpret_cast<uint64_t>(w.p.info.srt_walker)));
    if (lines.empty() || lines != expected || lines.back() != "ret" || text.back() != '\n') {
        return 2;
    }
    // Stored code put back makes no dump.
    const std::span<const uint8_t> bytes = WalkerBytes(w.p.info);
    if (AppendSrtWalkerCode({bytes.begin(), bytes.end()}, w.p.info.flat_buffer_size).walker ==
        nullptr) {
        return 3;
    }
    const auto files = std::distance(std::filesystem::directory_iterator{folder},
                                     std::filesystem::directory_iterator{});
    return files == 1 ? 0 : 4;
}

// Runs in a fresh process: the dump switch is read once per process.
TEST(SrtWalker, DumpListsEveryInstructionEndingInRet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(SrtDumpChild()), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Shader::Test
