// The image area: placement, alignment, the trimmed margins and the huge-page advice.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/virtual_memory.h"
#include "runtime/memory/low_alloc.h"
#include "runtime/startup/guest_image_area.h"

namespace {

constexpr uint64_t kHuge = Platform::kHugePageSize;

// Any overlap with the half-open range counts. The ASSERT_ macros need a void function, so a
// failed query is recorded here and the pieces still decide the result.
bool Occupied(uint64_t start, uint64_t end) {
    std::vector<Platform::OccupiedPiece> pieces;
    EXPECT_EQ(Platform::QueryOccupiedPieces(start, end, pieces), 0u);
    return !pieces.empty();
}

// "THPeligible" of the mapping that holds `address`, from /proc/self/smaps; -1 if not found.
int HugePageEligible(uint64_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uint64_t start = 0;
        uint64_t end = 0;
        char dash = 0;
        std::istringstream header(line);
        // Field lines such as "Rss:" do not parse as hex-dash-hex, so only a mapping's range line
        // moves `inside`, and it holds for the fields that follow.
        if (header >> std::hex >> start >> dash >> end && dash == '-') {
            inside = address >= start && address < end;
            continue;
        }
        if (inside && line.starts_with("THPeligible:")) {
            // The label with its colon is 12 characters, and stoi skips the padding before the
            // number.
            return std::stoi(line.substr(12));
        }
    }
    return -1;
}

bool HostOffersHugePages() {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string setting;
    std::getline(enabled, setting);
    // The kernel brackets the active choice, as in "always [madvise] never". An unreadable file
    // leaves the string empty, which gives false.
    return setting.find("[always]") != std::string::npos ||
           setting.find("[madvise]") != std::string::npos;
}

TEST(GuestImageArea, LargeAreasStartOnHugePagesAndLeaveNoMargins) {
    // kHuge - 1 and kHuge test both sides of the threshold; smaller areas skip the alignment and
    // margin checks.
    const struct Case {
        uint64_t size;
        bool huge;
    } cases[] = {
        {0x4000, false},
        {1ull << 20, false},
        {kHuge - 1, false},
        {kHuge, true},
        {3 * kHuge + 0x4000, true},
        {(32ull << 20) + 0x1000, true}, // the benchmark image's area
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        uint8_t* area = alloc_guest_image_area(c.size);
        ASSERT_NE(area, nullptr);
        const auto base = reinterpret_cast<uint64_t>(area);
        EXPECT_GE(base, kLowMapStart);
        EXPECT_LT(base + c.size, kLowMapEnd);
        EXPECT_EQ(area[0], 0);
        EXPECT_EQ(area[c.size - 1], 0);
        // Writing both ends shows that the area is writable over its full size.
        area[0] = 1;
        area[c.size - 1] = 2;
        if (c.huge) {
            EXPECT_EQ(base % kHuge, 0u);
            // What was mapped beyond the aligned area went back.
            const uint64_t end = base + (c.size + 0x3FFF) / 0x4000 * 0x4000;
            EXPECT_FALSE(Occupied(base - 0x10000, base));
            // The tail is rounded up to 0x4000 first: a size of 32 MiB + 0x1000 ends at 32 MiB +
            // 0x4000.
            EXPECT_FALSE(Occupied(end, end + 0x10000));
            if (HostOffersHugePages()) {
                EXPECT_EQ(HugePageEligible(base), 1);
            }
        }
        Platform::ReleaseAddressRange(base, c.size);
    }
}

} // namespace
