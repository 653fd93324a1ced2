#pragma once
// Texture-cache diagnostics under DUSKREND_PERF_DIAG: which images lookups had to create and
// which they served with views of fewer rows on taller images, grouped by key and reported every
// 5 s; and the names of raw image dumps. Fixed tables of 16 records: recording never allocates.
// The cache's main lock guards the tables.
#include <array>
#include <cstdint>
#include <string>

#include "video_core/texture_cache/image_request.h"

namespace VideoCore {

inline constexpr size_t kImageStatRecords = 16;

// One key of created images: the newest request with its reason and the cached image it met.
struct ImageCreateRecord {
    uint64_t address = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t count = 0;
    uint32_t format = 0;
    uint32_t kind = 0;
    const char* reason = "";
    uint64_t previous_address = 0;
    uint32_t previous_width = 0;
    uint32_t previous_height = 0;
    uint32_t cached_count = 0;
    uint32_t previous_format = 0;
    uint32_t pitch = 0;
    uint32_t tile_mode = 0;
    uint32_t previous_pitch = 0;
    uint32_t previous_tile_mode = 0;
    uint8_t partial_allowed = 0;
};

struct PartialViewRecord {
    uint64_t address = 0;
    uint32_t view_format = 0;
    uint32_t image_format = 0;
    uint32_t image_width = 0;
    uint32_t image_height = 0;
    uint32_t first_row = 0;
    uint32_t last_row = 0;
    uint32_t count = 0;
    uint32_t kind = 0;
};

class ImageDiagnostics {
public:
    explicit ImageDiagnostics(uint64_t now_ns) : last_report_ns(now_ns) {}

    // `newest.count` is ignored: a matching key counts one more, else the least counted record
    // (the first of equals) is replaced with count 1.
    void RecordCreate(const ImageCreateRecord& newest);
    void RecordPartialHeightView(const ImageInfo& requested, const ImageInfo& image,
                                 ImageBindKind kind);
    // Whether 5 s have passed since the last report; if so the next report is due from now.
    bool ReportDue(uint64_t now_ns);
    // Both tables' lines; resets them.
    std::string TakeReport();

    uint64_t Creates() const { return image_creates; }
    uint64_t PartialHeightViews() const { return partial_height_views; }

private:
    uint64_t last_report_ns;
    uint64_t image_creates = 0;
    uint64_t partial_height_views = 0;
    std::array<ImageCreateRecord, kImageStatRecords> creates{};
    std::array<PartialViewRecord, kImageStatRecords> partial_views{};
};

// printf's "%#llx": "0" for 0, else 0x and lower-case digits.
std::string AltHex(uint64_t value);
// The raw dump folder: DUSKREND_DIAG_DIR's value when set and not empty, else "out/diag".
std::string DiagDumpFolder(const char* value);
// "<folder>/<seq %03d>_<label>_<addr hex>_<w>x<h>_p<pitch>_b<bytes>_f<format>.raw", at most 511
// characters.
std::string DiagDumpPath(const std::string& folder, uint32_t sequence, std::string_view label,
                         const ImageInfo& info);
// Whether a dump of the image can be written: colour, not block-compressed, 8 bits or more.
bool DiagDumpable(const ImageInfo& info);

} // namespace VideoCore
