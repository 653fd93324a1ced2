#pragma once

// Filling the image's import slots and relocations, the --check-imports report, and the trap
// that an import nobody provides lands on.

#include <cstdint>
#include <vector>

struct BootImage;

// Allocates and writes the trap-stub table and the no-access data-import pages, then applies
// every relocation in file order: natives first, then (with native binding on) the boot image's
// linked-module binding, else the trap stub or the data page. A linked-module binding that does
// not fit its relocation ends the start-up with "native export kind/range mismatch".
// Returns the number of relocations applied. Remembers the image for the trap.
uint64_t bind_boot_image_imports(BootImage* image, bool native_binding);

// The indexes of the imports nothing serves, each once, in the order of their first relocation.
std::vector<uint64_t> find_missing_imports(const BootImage& image, bool native_binding);

// Prints a "MISSING" line per missing import and the total; returns the number missing.
uint64_t print_missing_imports(const BootImage& image, bool native_binding);

// --check-imports after binding: the report, then the process ends at once with 1 when
// anything is missing and 0 otherwise.
[[noreturn]] void check_imports_and_exit(const BootImage& image);

// The trap-stub table becomes read-execute.
void protect_import_trap_table();

// Reached only through a trap stub: the import index, then the game's first argument.
[[noreturn]] void unsupported_import_trap(uint32_t import_index, uint64_t first_argument);

// The stub table and data pages of the last binding, for tests and the fault handler.
uint8_t* import_trap_stub(uint64_t import_index);
uint8_t* import_data_page(uint64_t import_index);
