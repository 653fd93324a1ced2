#pragma once
// The export table's rows as constant data, for the files that make functions from them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Libraries::GnmDriver {

enum class ExportKind : uint8_t { Built, Logged, LoggedCover };

// The log-and-return groups: the line each member logs and the result it returns.
enum class LogGroup : uint8_t {
    None, // not a log-and-return export
    Stubbed,
    Called,
    Unsupported,
    Validation,
    InterfaceQuery,
    CaptureRequest,
    TriggerCapture,
    DebugHandle,
    TessellationBufferSize,
    NoResult,
};

struct ExportRow {
    std::string_view nid;
    std::string_view name; // empty for an export without a symbol name
    std::string_view library;
    ExportKind kind;
    LogGroup group;
};

inline constexpr ExportRow kExportRows[] = {
#define GNM_BUILT(nid, function, library) {nid, #function, library, ExportKind::Built, LogGroup::None},
#define GNM_LOGGED(nid, name, library, group)                                                      \
    {nid, name, library, ExportKind::Logged, LogGroup::group},
#define GNM_LOGGED_COVER(nid, name, library, group)                                                \
    {nid, name, library, ExportKind::LoggedCover, LogGroup::group},
#define GNM_UNNAMED(nid, library, group) {nid, "", library, ExportKind::Logged, LogGroup::group},
#include "core/libraries/gnmdriver/gnmdriver_exports.inc"
#undef GNM_BUILT
#undef GNM_LOGGED
#undef GNM_LOGGED_COVER
#undef GNM_UNNAMED
};

inline constexpr size_t kExportRowCount = std::size(kExportRows);

// The first row with the same NID: a NID listed twice is one function, made for that row.
constexpr size_t FirstRowWithNid(size_t row) {
    for (size_t i = 0; i < row; ++i) {
        if (kExportRows[i].nid == kExportRows[row].nid) {
            return i;
        }
    }
    return row;
}

// "Func_" and the 16 upper-case hex digits of the eight bytes a NID encodes (base64 with '-' for
// '/'; the last two bits are zero), NUL-terminated.
constexpr std::array<char, 22> UnnamedExportName(std::string_view nid) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    uint64_t bits = 0;
    for (char c : nid.substr(0, 10)) {
        bits = bits << 6 | kAlphabet.find(c);
    }
    // Eleven characters carry 66 bits: the last one gives its top four.
    bits = bits << 4 | kAlphabet.find(nid[10]) >> 2;
    std::array<char, 22> name{'F', 'u', 'n', 'c', '_'};
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        name[5 + i] = kHex[(bits >> (60 - 4 * i)) & 0xF];
    }
    name[21] = '\0';
    return name;
}

static_assert(std::string_view{UnnamedExportName("Bj0GWi1jWcM").data()} == "Func_063D065A2D6359C3");

} // namespace Libraries::GnmDriver
