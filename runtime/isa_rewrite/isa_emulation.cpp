// The emulation of each rewritten instruction on a saved register block, shared by the stubs
// and the breakpoint path of the fault handler.
#include <bit>
#include <cstring>

#include "runtime/isa_rewrite/isa_rewrite.h"

namespace {

struct KindInfo {
    const char* name;
    uint32_t set_bit;
    uint64_t flag_mask;
};

// Kind numbers index this table directly, so the placeholder in row 0 makes the included rows
// start at kind 1. The macro drops its kind argument, so the rows of the .inc file must stand in
// kind order without gaps.
constexpr KindInfo kKinds[] = {
    {"?", 0, 0},
#define ISA_KIND(kind, name, set_bit, flags) {name, set_bit, flags},
#include "runtime/isa_rewrite/isa_kinds.inc"
#undef ISA_KIND
};
constexpr uint32_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// emulate_isa_site receives just a record and a register block, so the base for guest-offset
// operands is kept here. It must be set before such an operand is emulated.
uint8_t* g_image_base = nullptr;

uint64_t width_mask(uint32_t bits) {
    // Shifting a 64-bit value by 64 is undefined, so full width is a case of its own.
    return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// The sum wraps modulo 2^64, which is how negative displacements work: base 0x1000 with
// displacement -8 gives 0xFF8. With the guest-offset flag set, base and index are ignored.
uint64_t operand_address(const IsaSiteRecord& r, const IsaRegisterBlock& block) {
    if ((r.address_flags & kIsaAddressGuestOffset) != 0) {
        return reinterpret_cast<uint64_t>(g_image_base) + static_cast<uint64_t>(r.displacement);
    }
    uint64_t address = static_cast<uint64_t>(r.displacement);
    if (r.base != kIsaNoRegister) {
        address += block.gpr[r.base & 15];
    }
    if (r.index != kIsaNoRegister) {
        address += static_cast<uint64_t>(r.scale) * block.gpr[r.index & 15];
    }
    return address;
}

uint64_t read_operand(const IsaSiteRecord& r, const IsaRegisterBlock& block, uint8_t field,
                      uint32_t bits) {
    if (field != kIsaMemoryOperand) {
        return block.gpr[field & 15] & width_mask(bits);
    }
    const auto* address = reinterpret_cast<const uint8_t*>(operand_address(r, block));
    // The copy fills just the low bits / 8 bytes, so the value must start at zero for the upper
    // bits to read as zero.
    uint64_t value = 0;
    std::memcpy(&value, address, bits / 8);
    return value;
}

void write_operand(const IsaSiteRecord& r, IsaRegisterBlock* block, uint8_t field, uint32_t bits,
                   uint64_t value) {
    if (field == kIsaMemoryOperand) {
        auto* address = reinterpret_cast<uint8_t*>(operand_address(r, *block));
        std::memcpy(address, &value, bits / 8);
        return;
    }
    uint64_t& word = block->gpr[field & 15];
    // Follows the x86 register rule: a 16-bit write keeps the upper 48 bits, a 32-bit write clears
    // the upper half. Writing 0xAAAA over 0x1122334455667788 leaves 0x112233445566AAAA at 16 bits
    // and 0xAAAA at 32.
    if (bits == 16) {
        word = (word & ~uint64_t{0xFFFF}) | (value & 0xFFFF);
    } else {
        word = value & width_mask(bits);
    }
}

uint64_t byte_swap(uint64_t value, uint32_t bits) {
    switch (bits) {
    case 16: return __builtin_bswap16(static_cast<uint16_t>(value));
    case 32: return __builtin_bswap32(static_cast<uint32_t>(value));
    default: return __builtin_bswap64(value);
    }
}

uint64_t sign_flag(uint64_t result, uint32_t bits) {
    return ((result >> (bits - 1)) & 1) != 0 ? kFlagSF : 0;
}

} // namespace

void set_isa_image_base(uint8_t* image_base) {
    g_image_base = image_base;
}

uint32_t isa_site_cpu_set(const IsaSiteRecord* record) {
    return record->kind < kKindCount ? kKinds[record->kind].set_bit : 0;
}

const char* isa_kind_name(uint32_t kind) {
    return kind < kKindCount ? kKinds[kind].name : "?";
}

uint64_t isa_kind_flag_mask(uint32_t kind) {
    return kind < kKindCount ? kKinds[kind].flag_mask : 0;
}

// Sources are read before the destination is written, so both may name the same register. A kind
// or size outside the accepted ones leaves the block untouched.
extern "C" void emulate_isa_site(const IsaSiteRecord* record, IsaRegisterBlock* block) {
    const IsaSiteRecord& r = *record;
    const uint32_t s = r.operand_size;
    if (r.kind < 1 || r.kind > 9 || (s != 16 && s != 32 && s != 64)) {
        return;  // the half-precision conversions are never emulated
    }
    const uint64_t m = width_mask(s);
    const uint64_t v = read_operand(r, *block, r.source1, s);
    uint64_t result = 0;
    uint64_t flags = 0;
    switch (r.kind) {
    case 1:
    case 2:
        write_operand(r, block, r.destination, s, byte_swap(v, s));
        return;
    case 3:
        // The count runs over 64 bits, so the 64 - s zeros above the operand are taken off: 16-bit
        // 0x00F0 gives 56 - 48 = 8. A zero source yields the operand size and sets CF.
        result = v == 0 ? s : static_cast<uint64_t>(std::countl_zero(v) - (64 - static_cast<int>(s)));
        flags = (v == 0 ? kFlagCF : 0) | (result == 0 ? kFlagZF : 0);
        break;
    case 4:
        result = v == 0 ? s : static_cast<uint64_t>(std::countr_zero(v));
        flags = (v == 0 ? kFlagCF : 0) | (result == 0 ? kFlagZF : 0);
        break;
    case 5: {
        const uint64_t b = read_operand(r, *block, r.source2, s);
        result = b & ~v & m;
        flags = (result == 0 ? kFlagZF : 0) | sign_flag(result, s);
        break;
    }
    case 6: {
        const uint64_t c = read_operand(r, *block, r.source2, s);
        // The control operand holds the start bit in its low byte and the bit count in the next.
        // With c = 0x0804 and v = 0xABCD, 8 bits from bit 4 give 0xBC.
        const uint32_t start = static_cast<uint32_t>(c & 0xFF);
        const uint32_t count = static_cast<uint32_t>((c >> 8) & 0xFF);
        if (start >= s || count == 0) {
            result = 0;
        } else {
            // Clamps the field to the bits left above start: at 32 bits, start 28 and count 8 take
            // 4 bits.
            const uint32_t n = count < s - start ? count : s - start;
            result = (v >> start) & width_mask(n);
        }
        flags = result == 0 ? kFlagZF : 0;
        break;
    }
    case 7:
        // Isolates the lowest set bit: 12 (1100) gives 4 (0100). Here CF means a non-zero source,
        // the reverse of the next two cases.
        result = v & (0 - v) & m;
        flags = (result == 0 ? kFlagZF : 0) | sign_flag(result, s) | (v != 0 ? kFlagCF : 0);
        break;
    case 8:
        // Sets the bits up to and including the lowest set one: 12 ^ 11 = 7. Bit 0 of the result
        // is always set, so ZF has no term.
        result = (v ^ (v - 1)) & m;
        flags = sign_flag(result, s) | (v == 0 ? kFlagCF : 0);
        break;
    case 9:
        result = (v - 1) & v & m;
        flags = (result == 0 ? kFlagZF : 0) | sign_flag(result, s) | (v == 0 ? kFlagCF : 0);
        break;
    }
    write_operand(r, block, r.destination, s, result);
    const uint64_t mask = isa_kind_flag_mask(r.kind);
    // Takes the bits in mask from flags and keeps the others. Old 0x41, new 0x80 and mask 0xC0
    // give 0x81: CF stays, ZF is cleared, SF is set.
    block->flags ^= (block->flags ^ flags) & mask;
}

bool emulate_isa_breakpoint(IsaRewriteTable* table, uint64_t address, IsaRegisterBlock* block,
                            uint64_t* next_ip) {
    if (table == nullptr || table->image_base == nullptr) {
        return false;
    }
    const auto base = reinterpret_cast<uint64_t>(table->image_base);
    if (address < base) {
        return false;
    }
    const uint64_t offset = address - base;
    // Finds the first record whose offset is not below the wanted one. This relies on the strictly
    // ascending order that load_isa_rewrite_table enforces.
    uint32_t low = 0, high = table->site_count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (table->records[mid].site_offset < offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == table->site_count) {
        return false;
    }
    const IsaSiteRecord& record = table->records[low];
    // The record alone is not enough: the byte in the image must be the int3 as well, so a
    // breakpoint site that was left unpatched is refused.
    if (record.site_offset != offset || record.method != kIsaMethodBreakpoint ||
        *reinterpret_cast<const uint8_t*>(address) != 0xCC) {
        return false;
    }
    emulate_isa_site(&record, block);
    table->counters[low] += 1;
    *next_ip = address + record.length;
    return true;
}

int64_t isa_stub_site_index(const IsaRewriteTable* table, uint64_t address) {
    if (table == nullptr || table->stub_area == nullptr) {
        return -1;
    }
    const auto stubs = reinterpret_cast<uint64_t>(table->stub_area);
    if (address < stubs || address - stubs >= isa_stub_area_size(table)) {
        return -1;
    }
    // Slots are laid out by record index, so the quotient is also the index into records and
    // counters: 600 bytes into the area is slot 2.
    return static_cast<int64_t>((address - stubs) / kIsaStubSlotSize);
}
