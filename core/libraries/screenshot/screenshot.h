#pragma once
// libSceScreenShot: 14 exports that answer 0 and write a stub line under "Lib.Screenshot" at
// the debug level.
#include <cstdint>

#include "runtime/hle/hle_symbol.h"

namespace Libraries::ScreenShot {

#define SCREENSHOT_EXPORT(function, symbol, library) int32_t function();
#include "core/libraries/screenshot/screenshot_exports.inc"
#undef SCREENSHOT_EXPORT

void RegisterLib(HleSymbolResolver* resolver);

} // namespace Libraries::ScreenShot
