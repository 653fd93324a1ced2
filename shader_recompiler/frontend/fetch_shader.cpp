/*
 * Walks a guest fetch shader word by word and turns its buffer loads into a list of vertex
 * attributes, then builds the buffer descriptor (V#) each attribute reads through. Control runs
 * from the address pair in user data, through a per-thread cache checked against the current guest
 * bytes, to the parser, whose attributes GetSharp later resolves to descriptors. The parse cache,
 * the word buffer, the active snapshot and the parse counter are all thread-local, so no locks are
 * taken. While a snapshot scope is active for an Info, its parse and descriptors come from the
 * snapshot instead of guest memory.
 */
#include "shader_recompiler/frontend/fetch_shader.h"

#include <cstring>
#include <span>
#include <unordered_map>
#include <utility>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/frontend/guest_memory.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"

namespace Shader {

namespace {

// The fetch shader's bytes come from the guest and may be stale or damaged, so the walk reads
// the few instruction fields it needs itself (the decoder stops the process on bad encodings)
// and refuses anything that would index past its tables.
enum class FetchEncoding : uint8_t {
    Sop1, Sopc, Sopp, Sopk, Sop2, Smrd, Vintrp, Vop1, Vop2, Vopc, Vop3, Vop3p, Ds, Mubuf, Mtbuf,
    Mimg, Exp, Illegal,
};

// Prefixes are tested from longest to shortest because the short ones overlap the long ones.
// 0xBE802000 has 0x17D in its top nine bits and is SOP1, yet its top four bits are 0xB, so testing
// SOPK first would claim it.
FetchEncoding FetchEncodingOf(uint32_t w) {
    switch (w >> 23) {
    case 0x17D: return FetchEncoding::Sop1;
    case 0x17E: return FetchEncoding::Sopc;
    case 0x17F: return FetchEncoding::Sopp;
    default: break;
    }
    if ((w >> 25) == 0x3E) return FetchEncoding::Vopc;
    if ((w >> 25) == 0x3F) return FetchEncoding::Vop1;
    switch (w >> 26) {
    case 0x32: return FetchEncoding::Vintrp;
    case 0x33: return FetchEncoding::Vop3p;
    case 0x34: return FetchEncoding::Vop3;
    case 0x36: return FetchEncoding::Ds;
    case 0x38: return FetchEncoding::Mubuf;
    case 0x3A: return FetchEncoding::Mtbuf;
    case 0x3C: return FetchEncoding::Mimg;
    case 0x3E: return FetchEncoding::Exp;
    default: break;
    }
    if ((w >> 27) == 0x18) return FetchEncoding::Smrd;
    if ((w >> 28) == 0xB) return FetchEncoding::Sopk;
    // The SOPK test above has already taken the words starting with 0xB, so SOP2 keeps 0x80000000
    // to 0xAFFFFFFF. Below, a clear top bit means VOP2, since VOPC and VOP1 were matched earlier.
    if (w >= 0x80000000u && w < 0xB0000000u) return FetchEncoding::Sop2;
    return (w >> 31) == 0 ? FetchEncoding::Vop2 : FetchEncoding::Illegal;
}

// Bytes of the instruction whose first word is `w` (trailing literal, SDWA or DPP word
// included); 0 for an illegal encoding.
uint32_t FetchInstructionLength(FetchEncoding encoding, uint32_t w) {
    // Source codes that announce one more word: 255 a literal, 0xF9 an SDWA word, 0xFA a DPP word.
    const auto extra = [](uint32_t src) { return src == 255 || src == 0xF9 || src == 0xFA; };
    switch (encoding) {
    case FetchEncoding::Sop1: return (w & 0xFF) == 255 ? 8 : 4;
    case FetchEncoding::Sopc:
    case FetchEncoding::Sop2: return (w & 0xFF) == 255 || ((w >> 8) & 0xFF) == 255 ? 8 : 4;
    case FetchEncoding::Sopp: return 4;
    case FetchEncoding::Sopk: return ((w >> 23) & 0x1F) == 21 ? 8 : 4; // S_SETREG_IMM32_B32
    // With bit 8 set the low byte is an immediate offset, so 255 is then an ordinary value and no
    // literal follows.
    case FetchEncoding::Smrd: return ((w >> 8) & 1) == 0 && (w & 0xFF) == 255 ? 8 : 4;
    case FetchEncoding::Vintrp: return 4;
    case FetchEncoding::Vop2: {
        const uint32_t op = (w >> 25) & 0x3F;
        return op == 32 || op == 33 || extra(w & 0x1FF) ? 8 : 4; // V_MADMK/V_MADAK: literal
    }
    case FetchEncoding::Vop1:
    case FetchEncoding::Vopc: return extra(w & 0x1FF) ? 8 : 4;
    case FetchEncoding::Illegal: return 0;
    // The encodings left here (VOP3, VOP3P, DS, MUBUF, MTBUF, MIMG, EXP) are two words long.
    default: return 8;
    }
}

constexpr uint32_t kOpSetPc = 32;      // SOP1 S_SETPC_B64
constexpr uint32_t kOpVop2AddI32 = 37; // V_ADD_I32
// VOP2 opcodes reappear in VOP3 at 0x100 plus their number: 0x100 + 37 = 0x125.
constexpr uint32_t kOpVop3AddI32 = 0x125;
constexpr uint32_t kMaxFetchAttributes = 32;

// Where the V# starting at an SGPR comes from: a dword offset into the table addressed by the pair
// at sgpr_base, or, when sgpr_base is kFetchSharpInUserData, an index into the user data itself.
struct RegisterSource {
    uint8_t dword_offset;
    uint8_t sgpr_base;
};

// Words of guest memory read for one parse or comparison (per thread, so no allocation).
thread_local std::array<uint32_t, kMaxFetchShaderBytes / 4> t_code_words;

// The words up to and including S_SETPC_B64, with the parse they gave. The result holds only while
// guest memory still has the same words.
struct FetchCacheEntry {
    std::vector<uint32_t> code;
    ParsedFetchShader result;
};

// Keyed by guest address, which does not identify the code by itself because the guest can rewrite
// it; ParseFetchShader compares the bytes on a hit.
struct FetchParseCache {
    std::unordered_map<uint64_t, FetchCacheEntry> entries;
    FetchParseCache() {
        entries.max_load_factor(1.0f);
    }
};
constexpr size_t kMaxCacheEntries = 4096;

FetchParseCache& FetchParseCacheOfThread() {
    thread_local FetchParseCache cache;
    return cache;
}

// Not owned. It is set and restored by FetchShaderSnapshotScope and matched by the address of the
// Info, not by its contents.
thread_local const FetchShaderSnapshot* t_current_snapshot = nullptr;
// Counts parse attempts at aligned addresses, failed ones included; cache and snapshot hits leave
// it alone.
thread_local uint64_t t_parse_count = 0;

std::span<const uint32_t> FetchStageUserData(const Info& info) {
    return FindSnapshotUserData(info).value_or(info.user_data);
}

// True when all `size` bytes at `address` are mapped guest memory; they are then copied
// through the runtime's host view.
bool ReadMappedFetchBytes(uint64_t address, void* out, uint64_t size) {
    // Checking the whole range first means a partly mapped range is refused with `out` untouched.
    if (GuestMappedBytes(address, size) < size) {
        return false;
    }
    ReadGuestBytes(address, out, size);
    return true;
}

std::optional<uint64_t> FetchShaderAddress(const Info& info, std::string* error) {
    const std::span<const uint32_t> user_data = FetchStageUserData(info);
    const uint32_t reg = info.fetch_shader_register;
    // The register is widened before adding 1, so the largest 32-bit value cannot wrap to 0 and
    // pass. With 16 words, register 14 is accepted and 15 is refused, as its high half would be
    // word 16.
    if (uint64_t{reg} + 1 >= user_data.size()) {
        *error = fmt::format("its address register s[{}:{}] is outside the {} user-data words",
                             reg, reg + 1, user_data.size());
        return std::nullopt;
    }
    return user_data[reg] | (uint64_t{user_data[reg + 1]} << 32);
}

// Follows the code in a straight line, remembering which load filled each SGPR. For example, a
// load into s8 from s[2:3] at dword offset 4 sets table[8] to {4, 2}; a buffer load with resource
// field 2 then names SGPR 8, and its attribute gets dword_offset 4 and sgpr_base 2.
std::optional<ParsedFetchShader> ParseFetchShaderWords(std::span<const uint32_t> words,
                                                       bool ends_at_unmapped,
                                                       std::string* error) {
    std::array<RegisterSource, 104> table;
    for (uint32_t r = 0; r < table.size(); ++r) {
        // An SGPR the fetch shader does not load holds user data: a V# there is in place.
        table[r] = {static_cast<uint8_t>(r), kFetchSharpInUserData};
    }
    ParsedFetchShader parse;
    size_t pos = 0;
    while (true) {
        if (pos >= words.size()) {
            *error = ends_at_unmapped
                         ? fmt::format("no S_SETPC_B64 before unmapped memory at +{:#x}", pos * 4)
                         : fmt::format("no S_SETPC_B64 in its first {} bytes", pos * 4);
            return std::nullopt;
        }
        const uint32_t w = words[pos];
        const FetchEncoding encoding = FetchEncodingOf(w);
        const uint32_t length = FetchInstructionLength(encoding, w);
        // Without a length the next instruction cannot be located, so the walk gives up here. A
        // nonzero length is also what guarantees that the loop moves forward.
        if (length == 0) {
            *error = fmt::format("illegal instruction word {:#010x} at +{:#x}", w, pos * 4);
            return std::nullopt;
        }
        // Must come before the second word is read, which would otherwise lie past the span.
        if (pos + length / 4 > words.size()) {
            *error = fmt::format("instruction at +{:#x} is cut off by {}", pos * 4,
                                 ends_at_unmapped ? "unmapped memory" : "the size limit");
            return std::nullopt;
        }
        const uint32_t w1 = length == 8 ? words[pos + 1] : 0;
        // Added before the switch so that the final size includes S_SETPC_B64 itself; the cache
        // and the capture code copy exactly this many bytes.
        parse.size += length;
        switch (encoding) {
        case FetchEncoding::Sop1:
            if (((w >> 8) & 0xFF) == kOpSetPc) {
                return parse;
            }
            break;
        case FetchEncoding::Smrd: {
            const uint32_t op = (w >> 22) & 0x1F;
            // Ops 0 to 4 and 8 to 12 are the scalar loads; other SMRD ops leave the table as it
            // is.
            if (op > 12 || (op > 4 && op < 8)) {
                break;
            }
            const uint32_t sdst = (w >> 15) & 0x7F;
            // The field counts SGPR pairs, so 1 means s[2:3]. It can reach 126 and sdst 127, both
            // past the 104 entries, hence the check below.
            const uint32_t base = ((w >> 9) & 0x3F) * 2;
            if (sdst >= table.size() || base >= table.size()) {
                *error = fmt::format("scalar load at +{:#x} into register {} from s[{}:{}], past "
                                     "the SGPRs",
                                     pos * 4, sdst, base, base + 1);
                return std::nullopt;
            }
            table[sdst] = {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(base)};
            break;
        }
        case FetchEncoding::Vop2:
        case FetchEncoding::Vop3: {
            // Both encodings carry the same addition with the fields in different places; VOP3
            // keeps src0 in the second word.
            const bool vop3 = encoding == FetchEncoding::Vop3;
            const uint32_t op = vop3 ? (w >> 17) & 0x1FF : (w >> 25) & 0x3F;
            if (op != (vop3 ? kOpVop3AddI32 : kOpVop2AddI32)) {
                break;
            }
            const uint32_t vdst = vop3 ? w & 0xFF : (w >> 17) & 0xFF;
            const uint32_t src0 = vop3 ? w1 & 0x1FF : w & 0x1FF;
            // Source codes below 104 are SGPRs; constants and VGPRs have higher codes and are
            // refused. Adding s5 to VGPR 0 records 5 as the vertex offset SGPR, and to VGPR 3 as
            // the instance offset SGPR.
            if ((vdst != 0 && vdst != 3) || src0 >= table.size()) {
                *error = fmt::format("V_ADD_I32 at +{:#x} adds source {} into VGPR {}; only an "
                                     "SGPR added to VGPR 0 or 3 is understood",
                                     pos * 4, src0, vdst);
                return std::nullopt;
            }
            (vdst == 0 ? parse.vertex_offset_sgpr : parse.instance_offset_sgpr) =
                static_cast<uint8_t>(src0);
            break;
        }
        case FetchEncoding::Mubuf:
        case FetchEncoding::Mtbuf: {
            const bool typed = encoding == FetchEncoding::Mtbuf;
            // The MTBUF field has three bits, so the test below can exclude only MUBUF ops.
            const uint32_t op = typed ? (w >> 16) & 7 : (w >> 18) & 0x7F;
            if (op > 7) {
                break; // not a format access
            }
            // The field counts groups of four SGPRs and can reach 31, or SGPR 124, so it needs the
            // bound check before indexing the table.
            const uint32_t resource = ((w1 >> 16) & 0x1F) * 4;
            if (resource >= table.size()) {
                *error = fmt::format("buffer load at +{:#x} names resource SGPR {}, past the SGPRs",
                                     pos * 4, resource);
                return std::nullopt;
            }
            // The field is 12 bits wide but inst_offset is stored in 8, so an offset of 256 would
            // become 0 if it were not refused.
            const uint32_t offset = w & 0xFFF;
            if (offset >= 256) {
                *error = fmt::format("buffer load at +{:#x} has offset {}: attribute offsets of "
                                     "256 bytes or more are not supported",
                                     pos * 4, offset);
                return std::nullopt;
            }
            if (parse.attributes.size() == kMaxFetchAttributes) {
                *error = fmt::format("more than {} attributes", kMaxFetchAttributes);
                return std::nullopt;
            }
            FetchAttribute& a = parse.attributes.emplace_back();
            // Semantics are numbered by the order of the loads, starting at 0; the new element is
            // already counted, hence the minus 1.
            a.semantic = static_cast<uint8_t>(parse.attributes.size() - 1);
            a.dest_vgpr = static_cast<uint8_t>(w1 >> 8);
            // The low two op bits give the channel count less one: op 0 fetches one element, op 3
            // four.
            a.num_elements = static_cast<uint8_t>((op & 3) + 1);
            a.sgpr_base = table[resource].sgpr_base;
            a.dword_offset = table[resource].dword_offset;
            a.index_vgpr = static_cast<uint8_t>(w1);
            a.inst_offset = static_cast<uint8_t>(offset);
            // A typed load names its own format, which GetSharp later writes over the one in the
            // V#. Other accesses leave these fields at their defaults.
            if (typed && op < 4) {
                a.data_format = static_cast<uint8_t>((w >> 19) & 0xF);
                a.num_format = static_cast<uint8_t>((w >> 23) & 7);
            }
            break;
        }
        default:
            break;
        }
        pos += length / 4;
    }
}

// The guest words at `address`: as many as are mapped, up to the size limit.
std::span<const uint32_t> ReadFetchShaderWords(uint64_t address, bool* ends_at_unmapped) {
    // Rounded down to whole words: 10 mapped bytes give 8, so two words are read.
    const uint64_t mapped = GuestMappedBytes(address, kMaxFetchShaderBytes) & ~uint64_t{3};
    *ends_at_unmapped = mapped < kMaxFetchShaderBytes;
    if (mapped != 0) {
        ReadGuestBytes(address, t_code_words.data(), mapped);
    }
    // The span views the thread's shared buffer and is overwritten by the next read on this
    // thread.
    return {t_code_words.data(), static_cast<size_t>(mapped / 4)};
}

} // namespace

// Goes straight to guest memory, past both cache and snapshot. On success the parsed words are
// still at the start of t_code_words, which ParseFetchShader relies on.
std::optional<ParsedFetchShader> ParseFetchShaderAt(uint64_t address, std::string* error) {
    if (address % 4 != 0) {
        *error = "the address is not 4-byte aligned";
        return std::nullopt;
    }
    ++t_parse_count;
    bool ends_at_unmapped = false;
    const std::span<const uint32_t> words = ReadFetchShaderWords(address, &ends_at_unmapped);
    if (words.empty()) {
        *error = "it is not in mapped guest memory";
        return std::nullopt;
    }
    return ParseFetchShaderWords(words, ends_at_unmapped, error);
}

// An empty result means either that the shader has no fetch shader or that it could not be parsed.
// Failures are logged but not cached, so the next call tries again.
std::optional<ParsedFetchShader> ParseFetchShader(const Info& info) {
    // A failed parse held in the snapshot is returned too, so the answer stays the same for the
    // whole scope.
    if (t_current_snapshot && t_current_snapshot->info == &info) {
        return t_current_snapshot->parse;
    }
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    std::string error;
    const std::optional<uint64_t> address = FetchShaderAddress(info, &error);
    if (!address) {
        LOG_ERROR("Render.Recompiler", "Fetch shader of shader {:#x}: {}", info.pgm_hash, error);
        return std::nullopt;
    }
    FetchParseCache& cache = FetchParseCacheOfThread();
    // The flag skips the lookup alone; the fresh parse is still stored below.
    if (!(GuestDisabledOptimizations() & kDisableFetchShaderCache)) {
        const auto it = cache.entries.find(*address);
        if (it != cache.entries.end()) {
            const std::vector<uint32_t>& saved = it->second.code;
            const uint64_t bytes = saved.size() * 4;
            // Compares just the words through S_SETPC_B64, so changes after the end do not matter.
            // On a mismatch the code falls through and the new parse replaces the entry.
            if (GuestBytesEqual(*address, saved.data(), bytes)) {
                return it->second.result;
            }
        }
    }
    std::optional<ParsedFetchShader> parse = ParseFetchShaderAt(*address, &error);
    if (!parse) {
        LOG_ERROR("Render.Recompiler", "Fetch shader at {:#x}: {}", *address, error);
        return std::nullopt;
    }
    // The whole map is dropped at the limit instead of evicting single entries; the cost is
    // parsing again on later calls.
    if (cache.entries.size() >= kMaxCacheEntries) {
        cache.entries.clear();
    }
    FetchCacheEntry& entry = cache.entries[*address];
    // Copies what ParseFetchShaderAt left in the shared buffer, so nothing may read other code
    // into it between that call and this line.
    entry.code.assign(t_code_words.data(), t_code_words.data() + parse->size / 4);
    entry.result = *parse;
    return parse;
}

// Finds the attribute's V# and applies the instruction's offset and format to it. A descriptor
// outside user data or mapped memory yields kNullBufferSharp instead of an error.
std::array<uint32_t, 4> GetSharp(const FetchAttribute& attribute, const Info& info) {
    if (t_current_snapshot && t_current_snapshot->info == &info && t_current_snapshot->parse) {
        const auto& attributes = t_current_snapshot->parse->attributes;
        for (size_t i = 0; i < attributes.size(); ++i) {
            if (attributes[i] == attribute && i < t_current_snapshot->sharps.size()) {
                return t_current_snapshot->sharps[i];
            }
        }
        // An attribute the snapshot does not hold is a caller error; reading guest memory here
        // would mix live data with captured data.
        UNREACHABLE_MSG("Fetch attribute missing from compiler snapshot");
    }
    const std::span<const uint32_t> user_data = FetchStageUserData(info);
    std::array<uint32_t, 4> sharp;
    if (attribute.sgpr_base == kFetchSharpInUserData) {
        // All four words must fit: with 16 user-data words, offset 12 is the last that works.
        if (attribute.dword_offset + 4u > user_data.size()) {
            return kNullBufferSharp;
        }
        std::memcpy(sharp.data(), user_data.data() + attribute.dword_offset, sizeof(sharp));
    } else {
        if (attribute.sgpr_base + 1u >= user_data.size()) {
            return kNullBufferSharp;
        }
        // Keeps the low 48 bits of the pair as the table address. A dword offset of 4 then reads
        // 16 bytes into it.
        const uint64_t table = (user_data[attribute.sgpr_base] |
                                (uint64_t{user_data[attribute.sgpr_base + 1]} << 32)) &
                               ((uint64_t{1} << 48) - 1);
        const uint64_t at = table + attribute.dword_offset * 4u;
        if (!ReadMappedFetchBytes(at, sharp.data(), sizeof(sharp))) {
            return kNullBufferSharp;
        }
    }
    constexpr uint64_t kBaseMask = (uint64_t{1} << 40) - 1;
    uint64_t word = sharp[0] | (uint64_t{sharp[1]} << 32);
    // The sum wraps within 40 bits so that no carry reaches the descriptor fields above the base:
    // 0xFFFFFFFFF0 plus 0x20 gives 0x10.
    word = (word & ~kBaseMask) | (((word & kBaseMask) + attribute.inst_offset) & kBaseMask);
    sharp[0] = static_cast<uint32_t>(word);
    sharp[1] = static_cast<uint32_t>(word >> 32);
    // Zero means the load named no format, so the V# keeps its own. Otherwise bits 12 to 14 and 15
    // to 18 are replaced; number format 7 with data format 4 gives 0x27000.
    if (attribute.data_format != 0) {
        sharp[3] = (sharp[3] & ~((7u << 12) | (0xFu << 15))) | ((attribute.num_format & 7u) << 12) |
                   ((attribute.data_format & 0xFu) << 15);
    }
    return sharp;
}

// Reads four 3-bit channel selects from the low 12 bits, where 4 to 7 stand for x to w, then
// adjusts them for the data format in bits 15 to 18.
std::array<uint32_t, 4> FetchDestinationSelects(uint32_t sharp_word3) {
    std::array<uint32_t, 4> s{sharp_word3 & 7, (sharp_word3 >> 3) & 7, (sharp_word3 >> 6) & 7,
                              (sharp_word3 >> 9) & 7};
    switch ((sharp_word3 >> 15) & 0xF) {
    case 1: // 8
    case 2: // 16
    case 4: // 32: one channel, so w reads x
        for (uint32_t& select : s) {
            select = select == 7 ? 4 : select;
        }
        break;
    case 7: // 11_11_10
        // Selects 4, 5, 6, 7 become 6, 5, 4, 7.
        std::swap(s[0], s[2]);
        break;
    case 8: // 10_10_10_2
        // Selects 4, 5, 6, 7 become 7, 6, 5, 4. The braced list is built in full before the
        // assignment, so no select is overwritten while still needed.
        s = {s[3], s[2], s[1], s[0]};
        break;
    default:
        break;
    }
    return s;
}

// Records the code, attributes and descriptors for a later comparison. `usable` stays false until
// everything is filled in, so an early return leaves a record that SameFetchShaderCode rejects.
void CaptureFetchShaderWords(const Info& info, FetchShaderWords& out) {
    out.usable = false;
    out.present = false;
    out.code.clear();
    out.attributes.clear();
    out.sharps.clear();
    // Under a snapshot the parse and descriptors could be captured ones and not match the guest's
    // current memory.
    if (t_current_snapshot) {
        return;
    }
    if (!info.has_fetch_shader) {
        // Having no fetch shader is a valid state to record: usable, but not present.
        out.usable = true;
        return;
    }
    std::string error;
    const std::optional<uint64_t> address = FetchShaderAddress(info, &error);
    if (!address) {
        return;
    }
    const std::optional<ParsedFetchShader> parse = ParseFetchShader(info);
    // Read again because a cache hit does not fill t_code_words, which may still hold another
    // shader's words.
    if (!parse || !ReadMappedFetchBytes(*address, t_code_words.data(), parse->size)) {
        return;
    }
    out.code.assign(t_code_words.data(), t_code_words.data() + parse->size / 4);
    out.address = *address;
    out.attributes.assign(parse->attributes.begin(), parse->attributes.end());
    for (const FetchAttribute& attribute : parse->attributes) {
        out.sharps.push_back(GetSharp(attribute, info));
    }
    out.present = true;
    out.usable = true;
}

bool SameFetchShaderCode(const Info& info, const FetchShaderWords& saved) {
    if (!saved.usable || t_current_snapshot) {
        return false;
    }
    // Equal when neither side has a fetch shader, different when just one does.
    if (!info.has_fetch_shader || !saved.present) {
        return info.has_fetch_shader == saved.present;
    }
    std::string error;
    const std::optional<uint64_t> address = FetchShaderAddress(info, &error);
    const uint64_t bytes = saved.code.size() * 4;
    // The address is compared first, so guest memory is touched only when it matches.
    return address && *address == saved.address &&
           GuestBytesEqual(*address, saved.code.data(), bytes);
}

// Matching code means the saved attributes still apply, so no parse is needed; the descriptors can
// change independently and are rebuilt and compared one by one.
bool SameFetchShaderWords(const Info& info, const FetchShaderWords& saved) {
    if (!SameFetchShaderCode(info, saved)) {
        return false;
    }
    for (size_t i = 0; i < saved.attributes.size(); ++i) {
        if (GetSharp(saved.attributes[i], info) != saved.sharps[i]) {
            return false;
        }
    }
    return true;
}

// Keeps a pointer to `info`, which must stay at that address while the snapshot is in use.
// Descriptors are stored in attribute order because GetSharp finds them by index.
void FetchShaderSnapshot::Capture(FetchShaderSnapshot& snapshot, const Info& info) {
    snapshot.info = &info;
    snapshot.parse = ParseFetchShader(info);
    snapshot.sharps.clear();
    if (snapshot.parse) {
        snapshot.sharps.reserve(snapshot.parse->attributes.size());
        for (const FetchAttribute& attribute : snapshot.parse->attributes) {
            snapshot.sharps.push_back(GetSharp(attribute, info));
        }
    }
}

// Saves the earlier pointer so that scopes can nest. The snapshot is not copied and must outlive
// the scope.
FetchShaderSnapshotScope::FetchShaderSnapshotScope(const FetchShaderSnapshot& snapshot)
    : previous(t_current_snapshot) {
    t_current_snapshot = &snapshot;
}

FetchShaderSnapshotScope::~FetchShaderSnapshotScope() {
    // Nested scopes must end in reverse order, on the thread that opened them, or a stale pointer
    // would be restored.
    t_current_snapshot = previous;
}

// Affects the calling thread's cache; other threads keep theirs. Parses already returned are
// copies and stay valid.
void ClearFetchShaderCache() {
    FetchParseCacheOfThread().entries.clear();
}

uint64_t FetchShaderParseCount() {
    return t_parse_count;
}

} // namespace Shader
