// The readers of outside bytes in save data, its dialog and the trophies, under libFuzzer with
// the address and undefined-behaviour checks: param.bin files of any content, directory names
// against any search pattern, save texts cleaned for the screen, trophy packages and lines of
// the trophy names file. The first byte picks the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/services/dialogs/dialog_text.h"
#include "runtime/services/save_data/save_names.h"
#include "runtime/services/save_data/save_param.h"
#include "runtime/services/trophies/trophy_names.h"
#include "runtime/services/trophies/trophy_package.h"

namespace {

// The static local runs its initializer once per process, so later inputs reuse one temporary
// file, while mkstemp gives parallel fuzzing processes different names.
const std::string& param_path() {
    static const std::string path = [] {
        char pattern[] = "/tmp/duskrend-param-fuzz-XXXXXX";
        const int fd = mkstemp(pattern);
        close(fd);
        return std::string(pattern);
    }();
    return path;
}

void fuzz_param_file(const uint8_t* data, size_t size) {
    // Mode "wb" empties the file first, so no bytes of a longer earlier input remain to change the
    // size the reader sees.
    FILE* file = std::fopen(param_path().c_str(), "wb");
    std::fwrite(data, 1, size, file);
    // Closing flushes the buffered bytes, which must reach the file before the reader opens it by
    // path.
    std::fclose(file);
    SaveDataParam record;
    const int result = read_save_param_file(param_path().c_str(), &record);
    // Success must coincide exactly with a file that holds a whole record: one byte short has to
    // fail, extra bytes at the end are accepted.
    if ((result == 0) != (size >= sizeof(record))) {
        std::abort();
    }
    // The comparison also runs after a failed read: a 10-byte file must still leave its 10 bytes
    // at the start of the record. Bytes from modified_time onward are not compared.
    const size_t compared = std::min(size, offsetof(SaveDataParam, modified_time));
    if (std::memcmp(&record, data, compared) != 0) {
        std::abort();
    }
}

void fuzz_pattern(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    // The first zero byte separates the two strings: "SAVE%", zero, "SAVE01" gives that pattern
    // and that name. Without a zero the whole input is the pattern and the name is empty.
    const size_t split = strnlen(text, size);
    const std::string pattern(text, split);
    const std::string name = split < size ? std::string(text + split + 1, size - split - 1) : "";
    // Cuts the name at its own first zero, so the checks below judge the same text that the
    // C-string functions receive.
    const std::string name_text = name.c_str();
    const bool matched = match_save_dir_pattern(pattern.c_str(), name_text.c_str());
    // A pattern always matches itself when it holds no '%' or '_' that a name could not.
    if (pattern.find_first_of("%_") == std::string::npos &&
        !match_save_dir_pattern(pattern.c_str(), pattern.c_str())) {
        std::abort();
    }
    // Unlike the check above, this one covers patterns with '_': "A_" must match the name "A_".
    if (name_text == pattern && !matched && pattern.find('%') == std::string::npos) {
        std::abort();
    }
    // Checks one direction only: an accepted name must meet these limits, but a refused name is
    // not questioned.
    if (save_dir_name_valid(name_text.c_str()) &&
        (name_text.empty() || name_text.size() > 31 || name_text.find('/') != std::string::npos ||
         name_text.find("..") != std::string::npos)) {
        std::abort();
    }
    save_search_skips(name_text.c_str());
}

// Valid UTF-8 without control characters other than the newline.
bool displayable(const char* text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    while (*p != 0) {
        const uint8_t b = *p;
        // The lead byte gives the number of continuation bytes, so 0xE2 gives 2; 9 marks bytes
        // that cannot start a character, such as 0x80 to 0xC1.
        size_t extra = b < 0x80 ? 0 : b >= 0xC2 && b < 0xE0 ? 1 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 9;
        if (extra == 9 || (b < 0x20 && b != '\n') || b == 0x7F) {
            return false;
        }
        // In a sequence cut short, the terminating zero fails this test, so the loop never reads
        // beyond it.
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                return false;
            }
        }
        p += extra + 1;
    }
    return true;
}

void fuzz_sanitize(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    // Capacity runs from 1 to 64: byte 63 gives 64, byte 64 gives 1, which has room for the
    // terminator alone.
    const size_t output_size = 1 + data[0] % 64;
    std::vector<char> output(output_size);
    sanitize_utf8_text(output.data(), output.size(), reinterpret_cast<const char*>(data + 1), size - 1);
    // The terminator is checked first because displayable reads until it finds a zero.
    if (strnlen(output.data(), output_size) >= output_size || !displayable(output.data())) {
        std::abort();
    }
}

void fuzz_trophy_package(const uint8_t* data, size_t size) {
    TrophyPackageLayout layout;
    // A non-null result means the package was refused; the layout is used only after acceptance.
    if (check_trophy_package(data, size, &layout) != nullptr) {
        return;
    }
    const std::vector<uint32_t> ids = trophy_package_ids(data, size, layout);
    if (ids.size() > kMaxTrophies) {
        std::abort();
    }
    for (const uint32_t id : ids) {
        char name[16];
        std::snprintf(name, sizeof(name), "TROP%03u.PNG", id);
        const uint8_t* icon = nullptr;
        size_t icon_size = 0;
        // A missing entry is fine, but a found icon must be non-empty and end inside the package:
        // with size 100 and offset 90, 10 bytes pass and 11 abort.
        if (find_trophy_package_entry(data, size, layout, name, &icon, &icon_size) &&
            (icon < data || icon_size == 0 || icon_size > size - static_cast<size_t>(icon - data))) {
            std::abort();
        }
    }
}

void fuzz_trophy_name_line(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    TrophyNameLine parsed;
    // The limits bind accepted lines only; the description, unlike the name, may be empty.
    if (parse_trophy_name_line(line.c_str(), &parsed) &&
        (parsed.id > 127 || parsed.name.empty() || parsed.name.size() > 63 ||
         parsed.description.size() > 159)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The remainder selects the reader, so byte 7 picks case 2; the reader gets the bytes after
    // it, possibly none.
    switch (data[0] % 5) {
    case 0:
        fuzz_param_file(data + 1, size - 1);
        break;
    case 1:
        fuzz_pattern(data + 1, size - 1);
        break;
    case 2:
        fuzz_sanitize(data + 1, size - 1);
        break;
    case 3:
        fuzz_trophy_package(data + 1, size - 1);
        break;
    default:
        fuzz_trophy_name_line(data + 1, size - 1);
        break;
    }
    return 0;
}
