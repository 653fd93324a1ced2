/*
 * Counts image requests by key in two fixed tables, prints the most frequent ones as text, and
 * names raw image dumps. A recording call updates the record with its key or, when there is none,
 * takes over the least counted one, so rare keys give way to frequent ones. A count of zero marks
 * an empty record, and the searches, the replacement and the report loops all depend on that.
 * ReportDue only moves the clock forward; TakeReport builds the text and then clears tables and
 * totals for the next period.
 */
#include "video_core/texture_cache/image_diagnostics.h"

#include <algorithm>

#include <fmt/format.h>

#include "video_core/texture_cache/image_readbacks.h"

namespace VideoCore {

namespace {

constexpr uint64_t kReportPeriodNs = 5'000'000'000;
constexpr size_t kReportLines = 8;
constexpr size_t kDumpPathLimit = 511;

// Empty records have count 0, so they are used up before a counted key is replaced.
template <typename Record>
Record& LeastCounted(std::array<Record, kImageStatRecords>& records) {
    return *std::min_element(records.begin(), records.end(),
                             [](const Record& a, const Record& b) { return a.count < b.count; });
}

// Sorts a copy, most frequent first. Empty records sink to the end, which lets TakeReport stop at
// the first count of zero.
template <typename Record>
std::array<Record, kImageStatRecords> ByCount(const std::array<Record, kImageStatRecords>& in) {
    std::array<Record, kImageStatRecords> sorted = in;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Record& a, const Record& b) { return a.count > b.count; });
    return sorted;
}

const char* KindName(uint32_t kind) {
    return ImageBindKindName(static_cast<ImageBindKind>(kind));
}

} // namespace

void ImageDiagnostics::RecordCreate(const ImageCreateRecord& newest) {
    ++image_creates;
    ImageCreateRecord* record = nullptr;
    for (ImageCreateRecord& r : creates) {
        if (r.count != 0 && r.address == newest.address && r.width == newest.width &&
            r.height == newest.height && r.format == newest.format && r.kind == newest.kind) {
            record = &r;
            break;
        }
    }
    // The old count is read before the record is overwritten, because the assignment below also
    // copies the count of the newest request. Pitch, tile mode and reason are not part of the key,
    // so they show the latest request.
    uint32_t count = 1;
    if (record != nullptr) {
        count = record->count + 1;
    } else {
        record = &LeastCounted(creates);
    }
    *record = newest;
    record->count = count;
}

void ImageDiagnostics::RecordPartialHeightView(const ImageInfo& requested, const ImageInfo& image,
                                               ImageBindKind kind) {
    ++partial_height_views;
    const auto view_format = static_cast<uint32_t>(requested.pixel_format);
    const auto image_format = static_cast<uint32_t>(image.pixel_format);
    const auto kind_value = static_cast<uint32_t>(kind);
    for (PartialViewRecord& r : partial_views) {
        // Without the count test, an all-zero key would match an empty record and keep its
        // first_row at 0.
        if (r.count != 0 && r.address == requested.guest_address &&
            r.view_format == view_format && r.image_format == image_format &&
            r.image_height == image.height && r.kind == kind_value) {
            ++r.count;
            // The two rows are the smallest and largest requested heights: views of 720 and then
            // 540 rows on a 1080-row image are reported as 540-720.
            r.first_row = std::min(r.first_row, requested.height);
            r.last_row = std::max(r.last_row, requested.height);
            return;
        }
    }
    // The values follow the declaration order of PartialViewRecord; moving a field there would
    // silently shift them. The requested height starts both ends of the row range.
    LeastCounted(partial_views) = {requested.guest_address, view_format, image_format,
                                   image.width, image.height, requested.height, requested.height,
                                   1, kind_value};
}

bool ImageDiagnostics::ReportDue(uint64_t now_ns) {
    if (now_ns - last_report_ns < kReportPeriodNs) {
        return false;
    }
    // Counting from now instead of adding the period means that a late call brings one report, not
    // several in a row.
    last_report_ns = now_ns;
    return true;
}

std::string ImageDiagnostics::TakeReport() {
    // The total includes creates whose record was replaced since, so it can exceed the sum of the
    // lines below.
    std::string out = fmt::format("Image creates: {} in 5 s\n", image_creates);
    const auto sorted_creates = ByCount(creates);
    for (size_t i = 0; i < kReportLines && sorted_creates[i].count != 0; ++i) {
        const ImageCreateRecord& r = sorted_creates[i];
        out += fmt::format("  {} x {} {}x{} {} pitch {} tile {} as {}{}: {}", r.count,
                           AltHex(r.address), r.width, r.height, FormatValueName(r.format),
                           r.pitch, r.tile_mode, KindName(r.kind),
                           r.partial_allowed ? "" : " (sampled)", r.reason);
        // The earlier image's fields are printed only when the request met cached images.
        if (r.cached_count != 0) {
            out += fmt::format(" ({} cached; was {} {}x{} {} pitch {} tile {})", r.cached_count,
                               AltHex(r.previous_address), r.previous_width, r.previous_height,
                               FormatValueName(r.previous_format), r.previous_pitch,
                               r.previous_tile_mode);
        }
        out += '\n';
    }
    creates = {};
    image_creates = 0;
    out += fmt::format("Partial height views: {} in 5 s\n", partial_height_views);
    const auto sorted_views = ByCount(partial_views);
    for (size_t i = 0; i < kReportLines && sorted_views[i].count != 0; ++i) {
        const PartialViewRecord& r = sorted_views[i];
        out += fmt::format("  {} x {} {} rows {}-{} as {}, on {}x{} {}\n", r.count,
                           AltHex(r.address), FormatValueName(r.view_format), r.first_row,
                           r.last_row, KindName(r.kind), r.image_width, r.image_height,
                           FormatValueName(r.image_format));
    }
    partial_views = {};
    partial_height_views = 0;
    return out;
}

std::string AltHex(uint64_t value) {
    // The zero case is separate because fmt would print it as 0x0.
    return value == 0 ? std::string("0") : fmt::format("{:#x}", value);
}

std::string DiagDumpFolder(const char* value) {
    return value != nullptr && value[0] != '\0' ? std::string(value) : std::string("out/diag");
}

std::string DiagDumpPath(const std::string& folder, uint32_t sequence, std::string_view label,
                         const ImageInfo& info) {
    std::string path = fmt::format("{}/{:03d}_{}_{:x}_{}x{}_p{}_b{}_f{}.raw", folder, sequence,
                                   label, info.guest_address, info.width, info.height, info.pitch,
                                   info.bits_per_block / 8,
                                   static_cast<int32_t>(info.pixel_format));
    // The cut is made at the end, so an overlong folder or label costs the path its extension
    // first.
    if (path.size() > kDumpPathLimit) {
        path.resize(kDumpPathLimit);
    }
    return path;
}

bool DiagDumpable(const ImageInfo& info) {
    // Below 8 bits the byte count in the dump's name would be 0.
    return !info.IsDepth() && !info.IsBlockCompressed() && info.bits_per_block >= 8;
}

} // namespace VideoCore
