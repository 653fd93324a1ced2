#pragma once
// The VR tracker's guest records read and checked as bytes: the memory query and the
// initialisation request. No state and no logging, so that a fuzz target can drive them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace Libraries::VrTracker {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNotInitialised = 0x81260801;
inline constexpr uint32_t kAlreadyInitialised = 0x81260802;
inline constexpr uint32_t kNotTracking = 0x81260803;
inline constexpr uint32_t kDeviceRegistered = 0x81260804;
inline constexpr uint32_t kInvalidArgument = 0x81260806;
inline constexpr uint32_t kNotReady = 0x81260815;

inline constexpr size_t kQueryParamSize = 48;
inline constexpr size_t kQueryResultSize = 28;
inline constexpr size_t kInitParamSize = 128;

inline constexpr uint32_t kGarlicSize = 0x3000000;
inline constexpr uint32_t kOnionSize = 0x400000;
inline constexpr uint32_t kLargeOnionSize = 0x800000;
inline constexpr uint32_t kWorkSize = 0x1000000;
inline constexpr uint32_t kAreaAlignment = 0x10000;

// The result of a memory query for the parameter's bytes, or nothing when a field is out
// of its limits. Bytes 0 to 3 of the result are not part of it.
struct QueryResult {
    uint32_t onion_size;
    uint32_t onion_alignment;
    uint32_t garlic_size;
    uint32_t garlic_alignment;
    uint32_t work_size;
    uint32_t work_alignment;
};
std::optional<QueryResult> query_memory(std::span<const uint8_t, kQueryParamSize> parameter);
// Writes the result at bytes 4 to 27 of the record.
void write_query_result(const QueryResult& result, std::span<uint8_t, kQueryResultSize> record);

// One memory area of an initialisation request.
struct Area {
    uint64_t address;
    uint32_t size;
    const char* name;  // "garlic", "onion", "work"
};

// The areas of a well-formed request, in the order they are tested (garlic, onion, work),
// or nothing when a field is refused.
std::optional<std::array<Area, 3>> init_areas(std::span<const uint8_t, kInitParamSize> parameter);

// The first area that does not lie wholly in mapped memory, or null.
const Area* first_unmapped(const std::array<Area, 3>& areas,
                           const std::function<bool(uint64_t address, uint64_t size)>& mapped);

} // namespace Libraries::VrTracker
