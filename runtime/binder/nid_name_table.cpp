/*
 * Turns import names into symbol names with a constant row table and a hash map built from it on
 * the first lookup. A row without an explicit NID gets one computed from its symbol name while the
 * map is built; explicit ones are checked at compile time. The map's values point at the rows' own
 * literals, which is why callers may keep them.
 */
#include "runtime/binder/nid_name_table.h"

#include <iterator>
#include <unordered_map>

#include "common/nid.h"

namespace {

constexpr NidTableRow kRows[] = {
#define NID_SYMBOL(symbol, library) {nullptr, symbol, library},
#define NID_SYMBOL_NID(nid, symbol, library) {nid, symbol, library},
#include "runtime/binder/nid_symbols.inc"
#undef NID_SYMBOL_NID
#undef NID_SYMBOL
};

// An explicit NID is exactly 11 characters of the NID alphabet.
constexpr bool explicit_nids_well_formed() {
    for (const NidTableRow& row : kRows) {
        if (row.nid == nullptr) {
            continue;
        }
        // Counted by hand because std::strlen is not usable in a constant expression.
        size_t length = 0;
        for (; row.nid[length] != '\0'; ++length) {
            const char c = row.nid[length];
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '-';
            if (!ok) {
                return false;
            }
        }
        if (length != 11) {
            return false;
        }
    }
    return true;
}
static_assert(explicit_nids_well_formed(), "an explicit NID in nid_symbols.inc is malformed");

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using NameMap = std::unordered_map<std::string, const char*, StringHash, std::equal_to<>>;

// emplace keeps the first row of a repeated import name, as a scan from the start would.
NameMap build_name_map() {
    NameMap map;
    map.reserve(std::size(kRows));
    for (const NidTableRow& row : kRows) {
        map.emplace(nid_table_row_import_name(row), row.symbol);
    }
    return map;
}

} // namespace

// Other maps build their keys with this function too, so a change of format must reach every name
// that is compared with them.
std::string nid_import_name(std::string_view symbol, std::string_view library) {
    std::string name = nid_from_symbol_name(symbol);
    name += '#';
    name += library;
    return name;
}

std::string nid_table_row_import_name(const NidTableRow& row) {
    if (row.nid == nullptr) {
        return nid_import_name(row.symbol, row.library);
    }
    // An explicit NID is taken as written and the symbol is not hashed, so the two need not match.
    std::string name = row.nid;
    name += '#';
    name += row.library;
    return name;
}

const char* nid_table_symbol_name(std::string_view import_name) {
    static const NameMap map = build_name_map();
    const auto it = map.find(import_name);
    return it == map.end() ? nullptr : it->second;
}

const NidTableRow* nid_table_rows(size_t* count) {
    *count = std::size(kRows);
    return kRows;
}
