#pragma once

// The NID name table: import name ("NID#library") to the symbol name the library modules use.
// Built once from nid_symbols.inc on first use; lookups are hash lookups.

#include <cstddef>
#include <string>
#include <string_view>

// The symbol name of an import name, or null when the table has none. The text has static
// lifetime, so callers may compare it by pointer.
const char* nid_table_symbol_name(std::string_view import_name);

// The import name of a symbol of a library ("NID#library").
std::string nid_import_name(std::string_view symbol, std::string_view library);

struct NidTableRow {
    const char* nid;  // the NID the game imports; null: the one computed from the symbol name
    const char* symbol;
    const char* library;
};

// The import name a row answers ("NID#library").
std::string nid_table_row_import_name(const NidTableRow& row);

// The table's rows as written, for tests and tools.
const NidTableRow* nid_table_rows(size_t* count);
