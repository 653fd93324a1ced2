// Coverage-guided fuzzing of what submission reads from the game: the command-buffer arrays
// (each exactly `count` entries on the heap, so a read past one is a finding) against a model of
// mapped memory, and the flip placeholder rewrite on an exact 64-dword buffer. Accepted arrays
// must name only mapped spans; a rewritten placeholder of a known kind must be whole packets that
// end at its last dword.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_submit.h"
#include "core/libraries/gnmdriver/gnmdriver_submit_checks.h"

namespace {

namespace G = Libraries::GnmDriver;

constexpr uint64_t kMappedBase = 0x10000;
constexpr uint64_t kMappedEnd = 0x30000;

bool Mapped(uint64_t address, uint64_t bytes) {
    return address >= kMappedBase && bytes <= kMappedEnd - address;
}

// Cuts the fuzzer's bytes into values, front to back. Input that runs out yields zeros, so every
// input, even an empty one, drives a full run.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_{data}, size_{size} {}
    template <typename T>
    T Take() {
        T value{};
        // at_ never passes size_, so the subtraction cannot wrap. With two bytes left, a uint32_t
        // gets those two and keeps zeros from value{} in the rest.
        const size_t n = std::min(sizeof(T), size_ - at_);
        std::memcpy(&value, data_ + at_, n);
        at_ += n;
        return value;
    }
    uint64_t Address() {
        // One selector byte in four gives null and one any 64-bit value. The other two give
        // dword-aligned addresses from 0x10000 to 0x4FFFC, so that inputs often land in or near
        // the modelled range.
        switch (Take<uint8_t>() % 4) {
        case 0:
            return 0;
        case 1:
            return Take<uint64_t>();
        default:
            return kMappedBase + 4 * uint64_t{Take<uint16_t>()};
        }
    }
    uint32_t Size() {
        switch (Take<uint8_t>() % 4) {
        case 0:
            return Take<uint32_t>();
        case 1:
            // Yields 0x3FFFFC, 0x3FFFFD or 0x3FFFFE, on both sides of the limit checked below,
            // where 0x3FFFFC is the largest size an accepted array may hold.
            return 0x3FFFFC + Take<uint8_t>() % 3;
        default:
            return Take<uint16_t>();
        }
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Aborts instead of using assert, so the check stays active in builds with NDEBUG and libFuzzer
// records the input as a crash.
void Require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void FuzzArrays(Input& in) {
    const uint8_t shape = in.Take<uint8_t>();
    // The low three bits give 0 to 7 buffers and bit 7 picks the flip variant: 0x85 means five
    // buffers with a flip.
    const uint32_t count = shape % 8;
    const bool flip = shape & 0x80;
    const uint8_t nulls = in.Take<uint8_t>();
    auto dcb_addrs = std::make_unique<uint64_t[]>(count);
    auto dcb_sizes = std::make_unique<uint32_t[]>(count);
    auto ccb_addrs = std::make_unique<uint64_t[]>(count);
    auto ccb_sizes = std::make_unique<uint32_t[]>(count);
    for (uint32_t i = 0; i < count; ++i) {
        dcb_addrs[i] = in.Address();
        dcb_sizes[i] = in.Size();
        ccb_addrs[i] = in.Address();
        ccb_sizes[i] = in.Size();
    }
    // Each of the low four bits of nulls hides one array from the checker. The local arrays stay
    // alive, so the checks below can still read them.
    const G::SubmitArrays arrays{count, (nulls & 1) ? nullptr : dcb_addrs.get(),
                                 (nulls & 2) ? nullptr : dcb_sizes.get(),
                                 (nulls & 4) ? nullptr : ccb_addrs.get(),
                                 (nulls & 8) ? nullptr : ccb_sizes.get()};
    const auto error = flip ? G::CheckSubmitAndFlipArrays(arrays, Mapped)
                            : G::CheckSubmitArrays(arrays, Mapped);
    if (error) {
        Require(!error->empty());
        return;
    }
    // Accepted: every span the command processor will read lies in mapped memory.
    Require(arrays.dcb_addrs != nullptr && arrays.dcb_sizes != nullptr);
    // CCB sizes without CCB addresses must have been refused; no CCB sizes at all is acceptable.
    Require(arrays.ccb_sizes == nullptr || arrays.ccb_addrs != nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        // Sizes are cut down to whole dwords: 7 bytes count as 4, and 1 to 3 bytes as none, in
        // which case the address is not checked.
        const uint64_t dcb_bytes = dcb_sizes[i] & ~3u;
        Require(dcb_sizes[i] != 0 && dcb_sizes[i] < 0x3FFFFD);
        Require(dcb_bytes == 0 || Mapped(dcb_addrs[i], dcb_bytes));
        if (arrays.ccb_sizes != nullptr) {
            const uint64_t ccb_bytes = ccb_sizes[i] & ~3u;
            // Unlike a DCB, a CCB may have size zero.
            Require(ccb_sizes[i] < 0x3FFFFD);
            Require(ccb_bytes == 0 || Mapped(ccb_addrs[i], ccb_bytes));
        }
    }
    if (flip) {
        // The last DCB must have room for the flip placeholder. Testing count first keeps count -
        // 1 from wrapping when there are no buffers.
        Require(count > 0 && dcb_sizes[count - 1] / 4 >= G::kFlipPlaceholderDwords);
    }
}

void FuzzPlaceholder(Input& in) {
    constexpr G::FlipPlaceholderKind kKinds[] = {
        G::FlipPlaceholderKind::FlipOnly, G::FlipPlaceholderKind::FlipWithLabel,
        G::FlipPlaceholderKind::FlipWithInterrupt, G::FlipPlaceholderKind::FlipWithInterruptLabel};
    auto p = std::make_unique<uint32_t[]>(G::kFlipPlaceholderDwords);
    for (uint32_t i = 0; i < G::kFlipPlaceholderDwords; ++i) {
        p[i] = in.Take<uint32_t>();
    }
    // Picks 0 to 3 force one of the known kinds, which random words would hardly ever hit; 4
    // leaves the input's own word in place.
    const uint8_t pick = in.Take<uint8_t>() % 5;
    if (pick < 4) {
        p[1] = static_cast<uint32_t>(kKinds[pick]);
    }
    // The input's own kind word may name a known kind too.
    const bool known = std::find(std::begin(kKinds), std::end(kKinds),
                                 static_cast<G::FlipPlaceholderKind>(p[1])) != std::end(kKinds);
    p[0] = G::kFlipPlaceholderHeader;
    // Copied after the header and kind are set and before the rewrite, so it shows exactly what
    // the rewrite was given.
    std::vector<uint32_t> before(p.get(), p.get() + G::kFlipPlaceholderDwords);
    // Clears the low two bits to make the label dword-aligned: 0x1007 becomes 0x1004.
    const uint64_t label = in.Take<uint64_t>() & ~uint64_t{3};
    G::RewriteFlipPlaceholder(p.get(), label);
    // Holds for known and unknown kinds alike. The header's count field is 3, so this first packet
    // spans 3 + 2 = 5 dwords, 0 to 4.
    Require(p[0] == 0xC0033700 && p[2] == static_cast<uint32_t>(label) && p[4] == 1);
    if (!known) {
        // With an unknown kind, everything after that first packet must be left as it was.
        Require(std::equal(before.begin() + 5, before.end(), p.get() + 5));
        return;
    }
    Require(p[6] == G::PatchedFlipMarker);
    uint32_t at = 0;
    while (at < G::kFlipPlaceholderDwords) {
        Require(p[at] >> 30 == 3); // type-3 headers only
        // The count field is two less than the packet's length, so each step is at least 2 and the
        // walk ends. A packet running past the buffer leaves at too large, which the check after
        // the loop catches.
        at += ((p[at] >> 16) & 0x3FFF) + 2;
    }
    Require(at == G::kFlipPlaceholderDwords);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    // Both parts draw on the same input, arrays first. Swapping them would change what every saved
    // corpus input means.
    FuzzArrays(in);
    FuzzPlaceholder(in);
    return 0;
}
