#pragma once

// The constant {symbol name, native} tables of the runtime's library modules.

#include <cstddef>

struct LibraryTableRow {
    const char* symbol;
    void* function;
};

// Maps the import name to its symbol name through the NID name table, then returns the
// function of the first row with that symbol name; null when either step fails. Each table
// is indexed on its first use.
void* find_in_library_table(const LibraryTableRow* table, size_t count, const char* import_name);
