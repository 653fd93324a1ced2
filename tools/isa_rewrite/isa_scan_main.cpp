// duskrend-isa-scan boot.bin isa-rewrite.bin: the rewrite table for a boot image.
#include <cstdio>
#include <vector>

#include "runtime/loader/boot_image.h"
#include "tools/isa_rewrite/isa_site_scanner.h"

namespace {

constexpr uint64_t kPageSize = 4096;
// WriteIsaTable stores this in the header unchanged.
constexpr uint32_t kTableWriterVersion = 1;  // the header word: which writer made the table

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: duskrend-isa-scan boot.bin isa-rewrite.bin\n"
                             "Lists every MOVBE, LZCNT, BMI1 and F16C instruction of the image's\n"
                             "code and writes the rewrite table for this exact image.\n");
        return 1;
    }
    // The runtime's own reader: a bad image ends here with its "ERROR: " line.
    BootImage boot;
    read_boot_image(argv[1], false, kPageSize, &boot);
    // Site offsets index this memory image, not the file on disk.
    std::vector<uint8_t> image(boot.image_size);
    read_boot_image_memory(&boot, image.data());

    std::vector<IsaTools::CodeRange> code;
    for (const BootSegment& segment : boot.segments) {
        // Only executable segments are swept, since data bytes could decode by chance as one of
        // the wanted instructions.
        if ((segment.flags & kSegmentExecute) != 0) {
            code.push_back({segment.image_offset, segment.size});
        }
    }
    // The scan and the table take the same buffer, so the digest in the header covers exactly the
    // bytes that were scanned.
    const std::vector<IsaSiteRecord> sites = IsaTools::ScanForIsaSites(image, code);
    const std::vector<uint8_t> table = IsaTools::WriteIsaTable(image, sites, kTableWriterVersion);
    std::FILE* out = std::fopen(argv[2], "wb");
    // The result of fclose counts too, because buffered bytes may reach the disk only then and a
    // full disk would show up there.
    if (out == nullptr || std::fwrite(table.data(), 1, table.size(), out) != table.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "duskrend-isa-scan: cannot write %s\n", argv[2]);
        return 1;
    }
    unsigned counts[4] = {};
    for (const IsaSiteRecord& site : sites) {
        // The method value is the array index, so the labels printed below depend on the numeric
        // order of the method constants.
        counts[site.method] += 1;
    }
    std::printf("duskrend-isa-scan: %zu sites (%u jmp, %u relocated, %u int3, %u not emulable)\n",
                sites.size(), counts[0], counts[1], counts[2], counts[3]);
    return 0;
}
