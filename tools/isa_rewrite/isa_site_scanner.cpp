/*
 * Sweeps x86-64 code for instructions of chosen kinds, decides for each how it can be patched, and
 * serializes the results into a table tied to one image. ScanForIsaSites goes over the ranges
 * twice: the first pass gathers the targets of direct branches, the second builds the records and
 * consults that set when a site is too short for a jump. WriteIsaTable then puts a header with the
 * image's size and digest in front of the raw records.
 */
#include "tools/isa_rewrite/isa_site_scanner.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <Zydis/Zydis.h>
#include <openssl/sha.h>

namespace IsaTools {

namespace {

struct Decoded {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

// Reads no further than end, so an instruction cut off by the end of its range fails to decode.
// The caller keeps offset below end.
bool decode(const ZydisDecoder& decoder, const std::vector<uint8_t>& image, uint64_t offset,
            uint64_t end, Decoded* out) {
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, image.data() + offset, end - offset,
                                               &out->insn, out->operands));
}

// Returns 0 for an instruction that is no site. The numbering matters to the scan, which treats
// kinds up to 9 as candidates for emulation and 10 and 11, the half-precision conversions, as not
// emulable.
uint8_t kind_of(const Decoded& d) {
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_MOVBE:
        // MOVBE has a load and a store form; a register as first operand means the load.
        return d.operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER ? 1 : 2;
    case ZYDIS_MNEMONIC_LZCNT: return 3;
    case ZYDIS_MNEMONIC_TZCNT: return 4;
    case ZYDIS_MNEMONIC_ANDN: return 5;
    case ZYDIS_MNEMONIC_BEXTR:
        return d.insn.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX ? 6 : 0;  // not TBM's
    case ZYDIS_MNEMONIC_BLSI: return 7;
    case ZYDIS_MNEMONIC_BLSMSK: return 8;
    case ZYDIS_MNEMONIC_BLSR: return 9;
    case ZYDIS_MNEMONIC_VCVTPH2PS: return 10;
    case ZYDIS_MNEMONIC_VCVTPS2PH: return 11;
    default: return 0;
    }
}

// The number leaves out the width: AX, EAX and RAX all give 0, and the record's operand_size tells
// them apart. Byte, vector and other registers give kIsaNoRegister.
uint8_t register_number(ZydisRegister reg) {
    const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
    if (cls != ZYDIS_REGCLASS_GPR16 && cls != ZYDIS_REGCLASS_GPR32 && cls != ZYDIS_REGCLASS_GPR64) {
        return kIsaNoRegister;
    }
    return static_cast<uint8_t>(ZydisRegisterGetId(reg));
}

// One operand into a record field; false when the emulation cannot reach it.
bool operand_field(const ZydisDecodedOperand& op, uint64_t offset, uint8_t length,
                   IsaSiteRecord* r, uint8_t* field) {
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        *field = register_number(op.reg.value);
        return *field != kIsaNoRegister;
    }
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY) {
        return false;
    }
    *field = kIsaMemoryOperand;
    // The record has no place for a segment base, so these addresses cannot be rebuilt from it.
    if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS) {
        return false;
    }
    if (op.mem.base == ZYDIS_REGISTER_RIP) {
        r->address_flags = kIsaAddressGuestOffset;
        // RIP-relative addresses count from the end of the instruction. A 9-byte site at 0x1000
        // with displacement 0x20 gives image offset 0x1029, flagged as an offset so that it does
        // not depend on the load address.
        r->displacement = static_cast<int64_t>(offset + length) + op.mem.disp.value;
        return true;
    }
    r->base = op.mem.base == ZYDIS_REGISTER_NONE ? kIsaNoRegister : register_number(op.mem.base);
    r->index = op.mem.index == ZYDIS_REGISTER_NONE ? kIsaNoRegister : register_number(op.mem.index);
    r->scale = r->index == kIsaNoRegister ? 0 : op.mem.scale;
    r->displacement = op.mem.disp.value;
    // An absent register and one that cannot be numbered are both stored as kIsaNoRegister, so the
    // operand is checked again to let the first pass and refuse the second.
    return (op.mem.base == ZYDIS_REGISTER_NONE || r->base != kIsaNoRegister) &&
           (op.mem.index == ZYDIS_REGISTER_NONE || r->index != kIsaNoRegister);
}

// A copy of the instruction runs the same at another address.
bool runs_anywhere(const Decoded& d) {
    // The first test rules out operands relative to the instruction's own address, the second
    // rules out branches, including those through a register or memory.
    return (d.insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) == 0 &&
           d.insn.meta.branch_type == ZYDIS_BRANCH_TYPE_NONE;
}

} // namespace

std::vector<IsaSiteRecord> ScanForIsaSites(const std::vector<uint8_t>& image,
                                           const std::vector<CodeRange>& code) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);

    // Pass 1: direct branch targets, which a four-byte site may not swallow.
    std::set<uint64_t> targets;
    for (const CodeRange& range : code) {
        // Cut to the image size, so a range that reaches past the image is not read beyond the
        // buffer.
        const uint64_t end = std::min<uint64_t>(range.offset + range.size, image.size());
        for (uint64_t at = range.offset; at < end;) {
            Decoded d;
            if (!decode(decoder, image, at, end, &d)) {
                // Bytes that do not decode are stepped over one at a time until the sweep finds an
                // instruction again.
                at += 1;
                continue;
            }
            for (uint8_t i = 0; i < d.insn.operand_count_visible; ++i) {
                const ZydisDecodedOperand& op = d.operands[i];
                if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative) {
                    // Relative to the next instruction: a 2-byte jump at 0x100 with immediate
                    // -0x10 targets 0x102 - 0x10 = 0xF2. Negative values work through unsigned
                    // wraparound.
                    targets.insert(at + d.insn.length + static_cast<uint64_t>(op.imm.value.s));
                }
            }
            at += d.insn.length;
        }
    }

    // A second sweep is needed because a branch further on, or in another range, may target code
    // that comes earlier.
    std::vector<IsaSiteRecord> sites;
    for (const CodeRange& range : code) {
        const uint64_t end = std::min<uint64_t>(range.offset + range.size, image.size());
        for (uint64_t at = range.offset; at < end;) {
            Decoded d;
            if (!decode(decoder, image, at, end, &d)) {
                at += 1;
                continue;
            }
            const uint8_t kind = kind_of(d);
            const uint8_t length = d.insn.length;
            if (kind == 0 || length < 4) {
                at += length;
                continue;
            }
            // Zeroed because the record is written out as raw bytes, including the unused ends of
            // its byte arrays.
            IsaSiteRecord r{};
            r.site_offset = at;
            r.length = length;
            r.kind = kind;
            r.base = kIsaNoRegister;
            r.index = kIsaNoRegister;
            r.destination = r.source1 = r.source2 = kIsaNoRegister;
            std::memcpy(r.bytes, image.data() + at, length);
            bool emulable = kind <= 9 && d.insn.address_width == 64;
            if (kind <= 9) {
                r.operand_size = static_cast<uint8_t>(d.insn.operand_width);
                uint8_t* fields[3] = {&r.destination, &r.source1, &r.source2};
                for (uint8_t i = 0; i < d.insn.operand_count_visible && i < 3; ++i) {
                    // Operands go in their order to destination, source1 and source2, and one
                    // unreachable operand makes the whole site not emulable.
                    emulable = operand_field(d.operands[i], at, length, &r, fields[i]) && emulable;
                    if (d.operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) {
                        // 2 means that the first operand is in memory, 1 that a later one is; 0
                        // stays for register-only forms.
                        r.operand_form = i == 0 ? 2 : 1;
                    }
                }
            }
            if (!emulable) {
                // Clears what operand_field may have filled in before it failed, so no half-valid
                // operands reach the table.
                r.method = kIsaMethodNone;
                r.destination = r.source1 = r.source2 = kIsaNoRegister;
                r.base = r.index = kIsaNoRegister;
                r.scale = 0;
                r.address_flags = 0;
                r.displacement = 0;
            } else if (length >= 5) {
                // A near jump with a 32-bit displacement takes five bytes, one opcode byte and
                // four for the distance.
                r.method = kIsaMethodJump;
            } else {
                r.method = kIsaMethodBreakpoint;
                Decoded next;
                const uint64_t next_at = at + length;
                // One more instruction always makes the four bytes enough, as it has at least one
                // byte. It must not be a site itself, because it gets its own record and the two
                // patches would overlap, nor a branch target, because a jump there would land
                // inside the patch.
                if (next_at < end && decode(decoder, image, next_at, end, &next) &&
                    runs_anywhere(next) && kind_of(next) == 0 && targets.count(next_at) == 0) {
                    r.method = kIsaMethodJumpNext;
                    r.next_length = next.insn.length;
                    std::memcpy(r.next_bytes, image.data() + next_at, next.insn.length);
                }
            }
            sites.push_back(r);
            at += length;
        }
    }
    // The ranges may come in any order, so the records are sorted across all of them.
    std::sort(sites.begin(), sites.end(), [](const IsaSiteRecord& a, const IsaSiteRecord& b) {
        return a.site_offset < b.site_offset;
    });
    return sites;
}

std::vector<uint8_t> WriteIsaTable(const std::vector<uint8_t>& image,
                                   const std::vector<IsaSiteRecord>& sites, uint32_t header_word) {
    IsaTableHeader header{};
    std::memcpy(header.magic, kIsaTableMagic, sizeof(header.magic));
    header.image_size = image.size();
    SHA256(image.data(), image.size(), header.image_digest);
    header.site_count = static_cast<uint32_t>(sites.size());
    header.header_word = header_word;
    // The file is the header followed directly by the records in their memory layout, so a change
    // to either struct changes the file format.
    std::vector<uint8_t> out(sizeof(header) + sites.size() * sizeof(IsaSiteRecord));
    std::memcpy(out.data(), &header, sizeof(header));
    if (!sites.empty()) {
        std::memcpy(out.data() + sizeof(header), sites.data(), sites.size() * sizeof(IsaSiteRecord));
    }
    return out;
}

} // namespace IsaTools
