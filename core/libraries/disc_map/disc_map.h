#pragma once
// libSceDiscMap: the game's disc-map queries get fixed answers; nothing is read.
#include <cstdint>

#include "runtime/hle/hle_symbol.h"

namespace Libraries::DiscMap {

inline constexpr int32_t kDiscMapNoEntry = static_cast<int32_t>(0x81100004);

int32_t sceDiscMapIsRequestOnHDD();
// Registered under three NIDs without a known symbol name.
int32_t DiscMapNoEntry();
// Zeroes the 32-bit values its fourth, fifth and sixth arguments point to (null skipped).
int32_t DiscMapZeroOutputs(uint64_t, uint64_t, uint64_t, int32_t* first, int32_t* second,
                           int32_t* third);

void RegisterLib(HleSymbolResolver* resolver);

} // namespace Libraries::DiscMap
