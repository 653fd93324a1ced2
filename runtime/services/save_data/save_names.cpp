/*
 * Decides which texts may serve as save folder names, which folder names a search leaves out, and
 * whether a name fits a search pattern. The three rules work on zero-terminated text alone, keep
 * no state and call none of each other. The first two look at no more than kSaveDirNameSize bytes,
 * while the pattern match reads both texts to their ends.
 */
#include "runtime/services/save_data/save_names.h"

#include <cstring>

namespace {

// The suffix must be shorter than the name, so a name that is nothing but the suffix does not
// count.
bool ends_with(const char* name, size_t length, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return length > n && std::memcmp(name + length - n, suffix, n) == 0;
}

} // namespace

bool save_dir_name_valid(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const size_t length = strnlen(name, kSaveDirNameSize);
    // A length of 32 means no zero was found in the first 32 bytes.
    if (length == 0 || length >= kSaveDirNameSize) {
        return false;
    }
    if (name[0] == '.' || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        // Reading name[i + 1] stays in bounds: i is at most 30, and the last character is followed
        // by the zero that strnlen found.
        if (name[i] == '/' || name[i] == '\\' || (name[i] == '.' && name[i + 1] == '.')) {
            return false;
        }
    }
    return true;
}

bool save_search_skips(const char* name) {
    const size_t length = strnlen(name, kSaveDirNameSize);
    return name[0] == '.' || length >= kSaveDirNameSize || ends_with(name, length, ".sce_sys") ||
           ends_with(name, length, ".sce_backup");
}

bool match_save_dir_pattern(const char* pattern, const char* name) {
    // Two pointers with one remembered '%': on a mismatch the last '%' takes one more
    // character. Every earlier '%' stays as it was, which is enough for this pattern language.
    const char* p = pattern;
    const char* n = name;
    const char* star = nullptr;
    const char* star_name = nullptr;
    while (*n != '\0') {
        // '%' is tested before the literal comparison, so a '%' inside the name cannot use up the
        // pattern's wildcard.
        if (*p == '%') {
            star = p++;
            star_name = n;
        } else if (*p != '\0' && (*p == '_' || *p == *n)) {
            ++p;
            ++n;
        } else if (star != nullptr) {
            // With "SAVE%1" and "SAVE011", '%' first takes nothing, then "0", then "01", and the
            // last '1' matches.
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    // The name is used up here, and trailing '%' may match nothing.
    while (*p == '%') {
        ++p;
    }
    return *p == '\0';
}
