// Seeded random mutations of a valid rewrite table: the loader refuses or accepts each one
// without a crash, and what it accepts patches only inside the image and its stub area.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/isa_rewrite/isa_rewrite.h"
#include "tests/support/temp_file.h"
#include "tools/isa_rewrite/isa_site_scanner.h"

namespace {

// Feeds damaged tables through load_isa_rewrite_table and, when one is accepted, on through
// apply_isa_rewrite. Patching works on a buffer with guard bytes before the image and after the
// stub area, so a write just outside either end is found by looking at the guards. A refusal has
// to come with a message, an acceptance without one. The random seed is fixed, which makes a
// failing iteration repeatable.
constexpr uint64_t kImageSize = 0x100;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

IsaSiteRecord Site(uint64_t offset, uint8_t kind, uint8_t method, uint8_t length) {
    IsaSiteRecord r{};
    r.site_offset = offset;
    r.length = length;
    r.kind = kind;
    r.operand_size = 32;
    r.method = method;
    r.destination = 0;
    r.source1 = 1;
    r.source2 = 2;
    r.base = r.index = kIsaNoRegister;
    // A site that carries its next instruction needs a nonzero next length to be accepted by the
    // loader.
    r.next_length = method == kIsaMethodJumpNext ? 3 : 0;
    return r;
}

TEST(IsaTableFuzz, MutatedTablesLoadOrFailCleanly) {
    const std::vector<uint8_t> image(kImageSize, 0);
    // One site for each method, with ascending offsets, so mutations start from a table that
    // exercises the different checks.
    const std::vector<uint8_t> valid = IsaTools::WriteIsaTable(
        image,
        {Site(0x10, 3, kIsaMethodJump, 5), Site(0x20, 5, kIsaMethodJumpNext, 4),
         Site(0x30, 1, kIsaMethodBreakpoint, 4), Site(0x40, 10, kIsaMethodNone, 5)},
        1);
    std::mt19937 random(21);
    int loaded = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        std::vector<uint8_t> bytes = valid;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            // Of eight outcomes one truncates, one appends a byte and six overwrite a byte, so
            // most edits keep the length and get past the size check.
            switch (random() % 8) {
            case 0:
                // The + 1 allows the full length and avoids a modulo by zero once the vector is
                // empty.
                bytes.resize(random() % (bytes.size() + 1));
                break;
            case 1:
                bytes.push_back(static_cast<uint8_t>(random()));
                break;
            default:
                if (!bytes.empty()) {
                    bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
                }
                break;
            }
        }
        TempFile file(bytes);
        testing::internal::CaptureStderr();
        IsaRewriteTable* table = load_isa_rewrite_table(file.path().c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        if (table == nullptr) {
            EXPECT_EQ(err.rfind("ISA: ", 0), 0u) << err;
            continue;
        }
        ++loaded;
        EXPECT_EQ(err, "");
        // What loads patches inside its area only; the image is the one the table names.
        const uint64_t size = table->image_size;
        // A mutation can turn the image size into a huge number; the buffer for it is not worth
        // allocating.
        if (size > 1 << 20) {
            continue;
        }
        // Guard, image, stub area and guard lie in one allocation, in the order the checks below
        // rely on.
        std::vector<uint8_t> area(kGuard + size + isa_stub_area_size(table) + kGuard, kGuardByte);
        for (uint32_t i = 0; i < table->site_count; ++i) {
            const IsaSiteRecord& r = table->records[i];
            // A site whose bytes differ from its record is skipped, so the recorded bytes are put
            // in place to reach the patching code. The copy relies on the loader having checked
            // that offset and length lie inside the image.
            std::memcpy(area.data() + kGuard + r.site_offset, r.bytes, r.length);
        }
        IsaRewriteSummary summary;
        testing::internal::CaptureStderr();
        apply_isa_rewrite(&summary, table, area.data() + kGuard, area.data() + kGuard + size,
                          ~uint64_t{0});
        testing::internal::GetCapturedStderr();
        for (size_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(area[i], kGuardByte);
            ASSERT_EQ(area[area.size() - 1 - i], kGuardByte);
        }
        // Ownership passes to the caller on success: the two arrays are released with free, the
        // table itself with delete.
        std::free(table->records);
        std::free(table->counters);
        delete table;
    }
    // If all mutations were refused, the patching half of the test would never have run.
    EXPECT_GT(loaded, 0);
}

} // namespace
