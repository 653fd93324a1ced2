// The emulation of every kind beside the real instruction on this processor: the result and
// the flags of the kind's mask must agree, every other flag must keep its old value.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/isa_rewrite/isa_rewrite.h"

namespace {

// Checks emulate_isa_site against two references: the instruction executed on the processor, and
// results written out by hand. The comparison tests give the same old destination, sources and
// flags to an inline-assembly function and to an IsaRegisterBlock, then compare registers, memory
// and flags. Site records are filled in directly, with register numbers that index block.gpr. The
// address test also sets an image base that outlives the call, and clears it again. The processor
// must implement the compared instructions, because their bytes are executed as they stand.
constexpr uint64_t kStatusFlags = 0x8D5;  // CF PF AF ZF SF OF
constexpr uint64_t kBaseFlags = 0x202;    // IF and the always-set bit

// Runs one instruction with the given status flags; `d` is the destination register's old
// value. The stack is moved past the red zone before the flags are pushed.
#define REAL(name, text)                                                                          \
    uint64_t name(uint64_t d, uint64_t a, uint64_t b, uint64_t flags_in, uint64_t* flags_out) {  \
        uint64_t f;                                                                              \
        __asm__ volatile("lea -128(%%rsp), %%rsp\n\tpush %[fin]\n\tpopfq\n\t" text                \
                         "\n\tpushfq\n\tpop %[f]\n\tlea 128(%%rsp), %%rsp"                       \
                         : [d] "+&r"(d), [f] "=&r"(f)                                            \
                         : [a] "r"(a), [b] "r"(b), [fin] "r"(flags_in)                           \
                         : "cc", "memory");                                                      \
        *flags_out = f;                                                                          \
        return d;                                                                                \
    }

// The w, k and q modifiers pick the 16, 32 and 64-bit name of a register. Operands are in AT&T
// order, sources first, so andn inverts a and combines it with b, and bextr takes its control word
// from b. The movbe stores write b to the address in a and return d unchanged.
REAL(lzcnt16, "lzcnt %w[a], %w[d]")
REAL(lzcnt32, "lzcnt %k[a], %k[d]")
REAL(lzcnt64, "lzcnt %q[a], %q[d]")
REAL(tzcnt16, "tzcnt %w[a], %w[d]")
REAL(tzcnt32, "tzcnt %k[a], %k[d]")
REAL(tzcnt64, "tzcnt %q[a], %q[d]")
REAL(andn32, "andn %k[b], %k[a], %k[d]")
REAL(andn64, "andn %q[b], %q[a], %q[d]")
REAL(bextr32, "bextr %k[b], %k[a], %k[d]")
REAL(bextr64, "bextr %q[b], %q[a], %q[d]")
REAL(blsi32, "blsi %k[a], %k[d]")
REAL(blsi64, "blsi %q[a], %q[d]")
REAL(blsmsk32, "blsmsk %k[a], %k[d]")
REAL(blsmsk64, "blsmsk %q[a], %q[d]")
REAL(blsr32, "blsr %k[a], %k[d]")
REAL(blsr64, "blsr %q[a], %q[d]")
// a holds the address of the memory operand.
REAL(movbe_load16, "movbe (%[a]), %w[d]")
REAL(movbe_load32, "movbe (%[a]), %k[d]")
REAL(movbe_load64, "movbe (%[a]), %q[d]")
REAL(movbe_store16, "movbe %w[b], (%[a])")
REAL(movbe_store32, "movbe %k[b], (%[a])")
REAL(movbe_store64, "movbe %q[b], (%[a])")
#undef REAL

using RealFn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t*);

// Mostly boundary values: zero, single bits, and both sides of the 16, 32 and 64-bit limits, where
// zero counts and the carry and sign flags change.
const std::vector<uint64_t> kValues = {
    0, 1, 2, 3, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
    0xFFFFFFFF, 0x100000000, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF,
    0x0123456789ABCDEF, 0xF0F0F0F0F0F0F0F0, 0x00000000FFFF0000, 0xFFFF0000FFFF0001};
// bextr controls: start in bits 0-7, count in bits 8-15; bits above are ignored.
const std::vector<uint64_t> kControls = {
    0x0000, 0x0800, 0x0100, 0x083C, 0x0840, 0x4000, 0x2010, 0x0120, 0x201F, 0x2020, 0xFF00,
    0xFFFF, 0x0004, 0x3F01, 0xFFFFFFFFFFFF1008};
// Nonzero in its upper parts, so the width rules show. A 16-bit result keeps the upper 48 bits:
// lzcnt16 of 0 gives 0xDEADBEEFCAFE0010. A 32-bit result clears the upper half: lzcnt32 of 0 gives
// 0x20.
const uint64_t kOldDestination = 0xDEADBEEFCAFEBABE;

struct KindCase {
    const char* name;
    uint8_t kind;
    uint8_t size;
    RealFn real;
    bool two_sources;
    // Values for the second source; null when two_sources is false, so it may be dereferenced only
    // after testing that flag.
    const std::vector<uint64_t>* second;
};

// Describes an instruction with rax as destination and rcx and rdx as sources. The tests must fill
// gpr[0], gpr[1] and gpr[2] to match. Base and index are marked absent, so a test with a memory
// operand has to set them itself.
IsaSiteRecord RegisterRecord(uint8_t kind, uint8_t size) {
    IsaSiteRecord r{};
    r.kind = kind;
    r.operand_size = size;
    r.length = 5;
    r.destination = 0;  // rax
    r.source1 = 1;      // rcx
    r.source2 = 2;      // rdx
    r.base = kIsaNoRegister;
    r.index = kIsaNoRegister;
    return r;
}

TEST(IsaEmulation, RegisterKindsMatchThisProcessor) {
    const KindCase cases[] = {
        {"lzcnt16", 3, 16, lzcnt16, false, nullptr}, {"lzcnt32", 3, 32, lzcnt32, false, nullptr},
        {"lzcnt64", 3, 64, lzcnt64, false, nullptr}, {"tzcnt16", 4, 16, tzcnt16, false, nullptr},
        {"tzcnt32", 4, 32, tzcnt32, false, nullptr}, {"tzcnt64", 4, 64, tzcnt64, false, nullptr},
        {"andn32", 5, 32, andn32, true, &kValues},   {"andn64", 5, 64, andn64, true, &kValues},
        {"bextr32", 6, 32, bextr32, true, &kControls}, {"bextr64", 6, 64, bextr64, true, &kControls},
        {"blsi32", 7, 32, blsi32, false, nullptr},   {"blsi64", 7, 64, blsi64, false, nullptr},
        {"blsmsk32", 8, 32, blsmsk32, false, nullptr}, {"blsmsk64", 8, 64, blsmsk64, false, nullptr},
        {"blsr32", 9, 32, blsr32, false, nullptr},   {"blsr64", 9, 64, blsr64, false, nullptr},
    };
    // Lets the loop over b run once, with zero, for kinds that have one source.
    const std::vector<uint64_t> no_second = {0};
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t mask = isa_kind_flag_mask(c.kind);
        const IsaSiteRecord record = RegisterRecord(c.kind, c.size);
        for (const uint64_t a : kValues) {
            for (const uint64_t b : c.two_sources ? *c.second : no_second) {
                // Both starting states are needed: with clear flags a wrongly cleared flag would
                // go unnoticed, and with set flags a wrongly set one would.
                for (const uint64_t status : {uint64_t{0}, kStatusFlags}) {
                    SCOPED_TRACE(::testing::Message() << std::hex << "a=0x" << a << " b=0x" << b
                                                      << " flags=0x" << status);
                    const uint64_t flags_in = kBaseFlags | status;
                    uint64_t real_flags = 0;
                    const uint64_t real = c.real(kOldDestination, a, b, flags_in, &real_flags);
                    // The block starts from the same old destination, sources and flags as the
                    // real run, so a difference afterwards comes from the emulation.
                    IsaRegisterBlock block{};
                    block.flags = flags_in;
                    block.gpr[0] = kOldDestination;
                    block.gpr[1] = a;
                    block.gpr[2] = b;
                    emulate_isa_site(&record, &block);
                    EXPECT_EQ(block.gpr[0], real);
                    // XOR leaves the bits that differ. The comparison with the processor is
                    // limited to the mask because the instruction may leave the other status flags
                    // undefined.
                    EXPECT_EQ((block.flags ^ real_flags) & mask, 0u);
                    // Outside the mask the reference is the input, not the processor. For lzcnt32
                    // of 1 with flags 0xAD7 and mask 0x41, the result 31 clears CF and ZF, so
                    // 0xA96 is expected.
                    EXPECT_EQ((block.flags ^ flags_in) & ~mask, 0u);
                    // The sources must survive, since the emulation works on the same block that
                    // holds them.
                    EXPECT_EQ(block.gpr[1], a);
                    EXPECT_EQ(block.gpr[2], b);
                }
            }
        }
    }
}

TEST(IsaEmulation, MovbeMatchesThisProcessorAndLeavesFlags) {
    struct Case {
        const char* name;
        uint8_t kind;
        uint8_t size;
        RealFn real;
    };
    const Case cases[] = {
        {"load16", 1, 16, movbe_load16},   {"load32", 1, 32, movbe_load32},
        {"load64", 1, 64, movbe_load64},   {"store16", 2, 16, movbe_store16},
        {"store32", 2, 32, movbe_store32}, {"store64", 2, 64, movbe_store64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint64_t v : kValues) {
            for (const uint64_t status : {uint64_t{0}, kStatusFlags}) {
                SCOPED_TRACE(::testing::Message() << std::hex << "v=0x" << v);
                const uint64_t flags_in = kBaseFlags | status;
                const bool load = c.kind == 1;
                // A load reads v from here. A store overwrites the old pattern, so a narrow store
                // must leave the upper bytes alone: store16 of 0x0123456789ABCDEF turns it into
                // 0xDEADBEEFCAFEEFCD.
                uint64_t real_memory = load ? v : kOldDestination;
                uint64_t real_flags = 0;
                const uint64_t real = c.real(kOldDestination, reinterpret_cast<uint64_t>(&real_memory),
                                             v, flags_in, &real_flags);
                // A second copy with the same start, so that the emulated access cannot see what
                // the real instruction stored.
                uint64_t memory = load ? v : kOldDestination;
                IsaSiteRecord record = RegisterRecord(c.kind, c.size);
                // Exactly one side is the memory operand: the source for a load, the destination
                // for a store, whose value then comes from rdx. The address is in rcx.
                record.destination = load ? 0 : kIsaMemoryOperand;
                record.source1 = load ? kIsaMemoryOperand : 2;
                record.base = 1;
                IsaRegisterBlock block{};
                block.flags = flags_in;
                block.gpr[0] = kOldDestination;
                block.gpr[1] = reinterpret_cast<uint64_t>(&memory);
                block.gpr[2] = v;
                emulate_isa_site(&record, &block);
                // A store has no register result, so rax must still hold its old value.
                EXPECT_EQ(block.gpr[0], load ? real : kOldDestination);
                EXPECT_EQ(memory, real_memory);
                // The whole flags word is compared, because movbe has an empty flag mask.
                EXPECT_EQ(block.flags, flags_in);
                // Checks the processor itself: the real movbe must leave the status flags as they
                // were loaded.
                EXPECT_EQ(real_flags & kStatusFlags, status);
            }
        }
    }
}

// Memory operands: base + scale x index + displacement with full registers, and offsets into
// the image resolved against the image base.
TEST(IsaEmulation, MemoryOperandAddresses) {
    uint64_t words[8] = {};
    // The lowest set bit of 0xF0 is bit 4, so tzcnt returns 4 only if this word is read; the zero
    // words around it would give 64.
    words[5] = 0x00F0;
    IsaSiteRecord record = RegisterRecord(4, 64);  // tzcnt
    record.source1 = kIsaMemoryOperand;
    record.base = 3;   // rbx
    record.index = 6;  // rsi
    record.scale = 8;
    record.displacement = -16;
    IsaRegisterBlock block{};
    block.gpr[3] = reinterpret_cast<uint64_t>(&words[1]);
    block.gpr[6] = 6;  // words[1] + 48 - 16 = words[5]
    emulate_isa_site(&record, &block);
    EXPECT_EQ(block.gpr[0], 4u);

    set_isa_image_base(reinterpret_cast<uint8_t*>(words));
    // The address is now image base + 40, which is words[5] again. The index is still set and must
    // not be added either: another 48 bytes would lead to byte 88, past the 64-byte array.
    record.address_flags = kIsaAddressGuestOffset;
    record.displacement = 5 * 8;
    record.base = 3;  // ignored for guest offsets
    // Removes the 4 left by the first run, so the second check cannot pass on an old result.
    block.gpr[0] = 0;
    emulate_isa_site(&record, &block);
    EXPECT_EQ(block.gpr[0], 4u);
    // The base points into this test's stack and must not outlive it.
    set_isa_image_base(nullptr);
}

TEST(IsaEmulation, EdgeCasesAndUnemulatedKinds) {
    struct Case {
        const char* name;
        uint8_t kind;
        uint8_t size;
        uint64_t a, b;
        uint64_t result;
        uint64_t flags;  // of the kind's mask
    };
    // Control 0x083C asks for 8 bits from bit 60, of which 4 exist, so the result is 0xF. Control
    // 0x0840 starts at bit 64, past the operand, and gives 0 with ZF. A zero source sets CF:
    // blsmsk computes 0 ^ (0 - 1), all ones with SF, and blsr computes 0 & (0 - 1), zero with ZF.
    const Case cases[] = {
        {"lzcnt0", 3, 32, 0, 0, 32, kFlagCF},
        {"lzcnt1", 3, 32, 1, 0, 31, 0},
        {"tzcnt8", 4, 32, 8, 0, 3, 0},
        {"bextrStart60Count8", 6, 64, 0xF000000000000000, 0x083C, 0xF, 0},
        {"bextrStart64", 6, 64, ~uint64_t{0}, 0x0840, 0, kFlagZF},
        {"blsmsk0", 8, 32, 0, 0, 0xFFFFFFFF, kFlagCF | kFlagSF},
        {"blsr0", 9, 32, 0, 0, 0, kFlagCF | kFlagZF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IsaSiteRecord record = RegisterRecord(c.kind, c.size);
        // Flags start at zero, so a flag found afterwards was set by the emulation.
        IsaRegisterBlock block{};
        block.gpr[1] = c.a;
        block.gpr[2] = c.b;
        emulate_isa_site(&record, &block);
        EXPECT_EQ(block.gpr[0], c.result);
        EXPECT_EQ(block.flags & isa_kind_flag_mask(c.kind), c.flags);
    }
    // The half-precision conversions leave the block as it was.
    for (const uint8_t kind : {10, 11}) {
        const IsaSiteRecord record = RegisterRecord(kind, 0);
        IsaRegisterBlock block{};
        block.gpr[1] = 0x3C00;
        block.flags = 0x8D7;
        // Source and flags are nonzero before the copy is taken, so a written result or a cleared
        // flag would show in the byte comparison.
        IsaRegisterBlock before = block;
        emulate_isa_site(&record, &block);
        EXPECT_EQ(std::memcmp(&block, &before, sizeof(block)), 0);
    }
}

TEST(IsaEmulation, KindNamesMasksAndSets) {
    struct Case {
        uint32_t kind;
        const char* name;
        uint64_t mask;
        uint32_t set;
    };
    // Mask 0x41 is CF and ZF, 0x841 adds OF, and 0x8C1 adds SF as well. Sets are single bits, so
    // they can be combined into the mode that apply_isa_rewrite takes. Kinds 0, 12 and 255 lie
    // outside the known range 1 to 11 and must give "?", no flags and no set.
    const Case cases[] = {{0, "?", 0, 0},           {1, "movbe", 0, 1},       {2, "movbe", 0, 1},
                          {3, "lzcnt", 0x41, 4},    {4, "tzcnt", 0x41, 2},    {5, "andn", 0x8C1, 2},
                          {6, "bextr", 0x841, 2},   {7, "blsi", 0x8C1, 2},    {8, "blsmsk", 0x8C1, 2},
                          {9, "blsr", 0x8C1, 2},    {10, "vcvtph2ps", 0, 8},  {11, "vcvtps2ph", 0, 8},
                          {12, "?", 0, 0},          {255, "?", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(isa_kind_name(c.kind), c.name);
        EXPECT_EQ(isa_kind_flag_mask(c.kind), c.mask);
        IsaSiteRecord record{};
        record.kind = static_cast<uint8_t>(c.kind);
        EXPECT_EQ(isa_site_cpu_set(&record), c.set);
    }
}

} // namespace
