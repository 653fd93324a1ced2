#pragma once
// The game's trophy package ("trophy00.trp", big-endian) as outside input: header checks, the
// trophy ids its entries name, and an entry's data. Every fit rule is written without sums
// that could wrap, so any offsets and sizes are safe.
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t kTrophyPackageHeaderSize = 96;
inline constexpr size_t kMaxTrophies = 128;

struct TrophyPackageLayout {
    uint32_t entry_count;
    uint32_t entry_size;
};

// Null when the header is good (layout filled), else the message for the log.
const char* check_trophy_package(const uint8_t* bytes, size_t size, TrophyPackageLayout* layout);

// The ids of the entries named "TROP" + three digits + ".PNG", in entry order, below 128 and at
// most 128 of them.
std::vector<uint32_t> trophy_package_ids(const uint8_t* bytes, size_t size,
                                         const TrophyPackageLayout& layout);

// The data of the first entry with that name; false when there is none or it does not fit.
bool find_trophy_package_entry(const uint8_t* bytes, size_t size, const TrophyPackageLayout& layout,
                               const char* name, const uint8_t** data, size_t* data_size);
