#pragma once
// Seams for the GnmDriver export families not built yet. Each row of the export table marked
// pending gets a function of its own (a NID listed twice gets one); a game call of it STOPs,
// naming the export, instead of returning something the game would take for done work. A row
// leaves this file by becoming a built row of the table; when none is left, the file goes.
#include <cstddef>

namespace Libraries::GnmDriver {

// The seam of export-table row `row`; null for a row that is not pending.
void* PendingExportFunction(size_t row);

// Writes "STOP: GnmDriver export <name> is not built yet" and ends the process with exit code
// 20, as a game import that nothing provides does.
[[noreturn]] void StopPendingExport(const char* name);

} // namespace Libraries::GnmDriver
