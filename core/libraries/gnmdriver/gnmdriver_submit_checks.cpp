/*
 * Vets a submission's arrays and rewrites a flip placeholder in place. Both checks reject missing
 * arrays first, then walk the entries in index order through a shared helper and report the first
 * failure as text; the flip variant goes on to require a last DCB large enough for the
 * placeholder. The mapped-memory test is passed in by the caller, so nothing here depends on the
 * memory system. The rewrite does no checking of its own and relies on 64 writable dwords at its
 * pointer.
 */
#include "core/libraries/gnmdriver/gnmdriver_submit_checks.h"

#include <fmt/format.h>

#include "core/libraries/gnmdriver/gnmdriver_submit.h"

namespace Libraries::GnmDriver {
namespace {

// 2^20 - 1 dwords is the largest command buffer.
constexpr uint32_t kMaxCommandBufferBytes = 0x3FFFFD;

// Only whole dwords count: 7 bytes are tested as 4, while 1 to 3 bytes round to nothing and pass
// with any address, null included. Address 0 is otherwise refused without asking the query, which
// also never sees a length of zero.
bool SpanIsMapped(MappedQuery mapped, uint64_t address, uint32_t size_bytes) {
    const uint64_t bytes = size_bytes & ~3u; // a trailing partial dword is never read
    return bytes == 0 || (address != 0 && mapped(address, bytes));
}

// The per-index checks both exports share; the message of the first failure.
std::optional<std::string> CheckEntries(const SubmitArrays& a, MappedQuery mapped) {
    for (uint32_t i = 0; i < a.count; ++i) {
        const uint32_t dcb_size = a.dcb_sizes[i];
        if (dcb_size == 0) {
            return fmt::format("Submitting a null DCB {}", i);
        }
        // The limit itself is refused, so the largest size accepted is 0x3FFFFC bytes, which is
        // 1048575 dwords.
        if (dcb_size >= kMaxCommandBufferBytes) {
            return fmt::format("dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                               dcb_size);
        }
        // Unlike a DCB, a CCB may have size 0, which means this entry has no constant commands.
        if (a.ccb_sizes != nullptr && a.ccb_sizes[i] >= kMaxCommandBufferBytes) {
            return fmt::format("ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                               a.ccb_sizes[i]);
        }
        // An unmapped buffer would only fault later, on the command-processor thread.
        if (!SpanIsMapped(mapped, a.dcb_addrs[i], dcb_size)) {
            return fmt::format("dcbGpuAddrs[{}] ({:#x}) is not in mapped memory", i,
                               a.dcb_addrs[i]);
        }
        // Indexing `ccb_addrs` relies on both callers having refused sizes without addresses.
        if (a.ccb_sizes != nullptr && !SpanIsMapped(mapped, a.ccb_addrs[i], a.ccb_sizes[i])) {
            return fmt::format("ccbGpuAddrs[{}] ({:#x}) is not in mapped memory", i,
                               a.ccb_addrs[i]);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> CheckSubmitArrays(const SubmitArrays& a, MappedQuery mapped) {
    if (a.dcb_addrs == nullptr || a.dcb_sizes == nullptr) {
        return std::string("dcbGpuAddrs and dcbSizesInBytes must not be NULL");
    }
    // Without its addresses a CCB size would make the constant engine read a null span.
    if (a.ccb_sizes != nullptr && a.ccb_addrs == nullptr) {
        return std::string("ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
    }
    // A count of 0 passes, as the loop has no entry to refuse.
    return CheckEntries(a, mapped);
}

std::optional<std::string> CheckSubmitAndFlipArrays(const SubmitArrays& a,
                                                    MappedQuery mapped) {
    if (a.dcb_addrs == nullptr) {
        return std::string("dcbGpuAddrs must not be NULL");
    }
    if (a.dcb_sizes == nullptr) {
        return std::string("dcbSizesInBytes must not be NULL");
    }
    if (a.ccb_sizes != nullptr && a.ccb_addrs == nullptr) {
        return std::string("ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
    }
    if (auto error = CheckEntries(a, mapped)) {
        return error;
    }
    // No placeholder to patch: refused before any lock, nothing written before the buffer.
    if (a.count == 0) {
        return std::string("Submitting a flip without a DCB");
    }
    // At least 256 bytes are needed: 255 / 4 is 63 dwords, one short.
    const uint32_t last_size = a.dcb_sizes[a.count - 1];
    if (last_size / 4 < kFlipPlaceholderDwords) {
        return fmt::format("dcbSizesInBytes[{}] ({}) cannot hold the flip placeholder",
                           a.count - 1, last_size);
    }
    return std::nullopt;
}

constexpr uint32_t kWriteDataHeader = 0xC0033700; // IT_WRITE_DATA, 4 body dwords
constexpr uint32_t kWriteDataToMemory = 0x500;
constexpr uint32_t kEventWriteEopHeader = 0xC0044700; // IT_EVENT_WRITE_EOP, 5 body dwords

// The count field from bit 16 holds the body length minus one: 58 body dwords give 0xC0391000. The
// placeholder's own header 0xC03E1000 likewise covers 63 body dwords, 64 with the header.
constexpr uint32_t FlipNopHeader(uint32_t body_dwords) {
    return 0xC0001000 | (body_dwords - 1) << 16;
}

void RewriteFlipPlaceholder(uint32_t* p, uint64_t label) {
    // The kind and its operands are read out first, because the label write and the NOP below
    // overwrite the dwords they sit in.
    const uint32_t kind = p[1];
    const uint32_t a = p[2];
    const uint32_t b = p[3];
    const uint32_t c = p[4];
    const uint32_t d = p[5];
    const uint32_t e = p[6];
    // Five dwords, common to the known kinds: header, control, low and high address, and the value
    // 1 for the display buffer's label.
    p[0] = kWriteDataHeader;
    p[1] = kWriteDataToMemory;
    p[2] = static_cast<uint32_t>(label);
    p[3] = static_cast<uint32_t>(label >> 32);
    p[4] = 1;
    switch (static_cast<FlipPlaceholderKind>(kind)) {
    case FlipPlaceholderKind::FlipOnly:
        // The packets of each known kind must fill exactly 64 dwords, or the interpreter would
        // take leftover data for a header. Here that is 5 for the label write and 1 + 58 for the
        // NOP.
        p[5] = FlipNopHeader(58);
        p[6] = PatchedFlipMarker;
        break;
    case FlipPlaceholderKind::FlipWithLabel:
        // 5 + (1 + 53) + 5 = 64: the NOP ends at dword 58 and the game's own label write takes 59
        // to 63.
        p[5] = FlipNopHeader(53);
        p[6] = PatchedFlipMarker;
        p[59] = kWriteDataHeader;
        p[60] = kWriteDataToMemory;
        p[61] = a & ~3u;
        p[62] = b;
        p[63] = c;
        break;
    case FlipPlaceholderKind::FlipWithInterrupt:
    case FlipPlaceholderKind::FlipWithInterruptLabel: {
        const bool with_label = kind ==
                                static_cast<uint32_t>(FlipPlaceholderKind::FlipWithInterruptLabel);
        // 5 + (1 + 52) + 6 = 64: the NOP ends at dword 57 and the event packet takes 58 to 63.
        p[5] = FlipNopHeader(52);
        p[6] = PatchedFlipMarker;
        p[58] = kEventWriteEopHeader;
        // The masks keep the fields apart: `d` fills bits 0 to 5 and `e` bits 12 to 17, around the
        // constant's bits 8 and 10. With d = 0x2F and e = 0 the dword is 0x52F.
        p[59] = kWriteDataToMemory + (d & 0x3F) + ((e & 0x3F) << 12);
        p[60] = with_label ? a & ~3u : 0;
        // INT_SEL 2 with 32-bit data, or INT_SEL 1 alone.
        p[61] = with_label ? (b & 0xFFFF) | 0x22000000 : 0x01000000;
        p[62] = with_label ? c : 0;
        p[63] = 0;
        break;
    }
    default:
        // An unknown kind keeps its body: only the label write is rewritten.
        break;
    }
}

} // namespace Libraries::GnmDriver
