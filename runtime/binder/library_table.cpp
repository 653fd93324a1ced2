#include "runtime/binder/library_table.h"

#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/binder/nid_name_table.h"

namespace {

using RowIndex = std::unordered_map<std::string_view, void*>;

struct TableIndexes {
    std::mutex mutex;
    // Keyed by the row count too: a caller passing a prefix of a table must not see the rows
    // beyond it through an index built for the whole table.
    std::map<std::pair<const LibraryTableRow*, size_t>, RowIndex> by_table;
};

// Leaked on purpose: lookups may still happen from guest threads at exit.
TableIndexes& indexes() {
    static TableIndexes* instance = new TableIndexes;
    return *instance;
}

} // namespace

void* find_in_library_table(const LibraryTableRow* table, size_t count, const char* import_name) {
    if (import_name == nullptr || table == nullptr) {
        return nullptr;
    }
    const char* symbol = nid_table_symbol_name(import_name);
    if (symbol == nullptr) {
        return nullptr;
    }
    TableIndexes& all = indexes();
    std::lock_guard lock(all.mutex);
    auto [it, inserted] = all.by_table.try_emplace({table, count});
    RowIndex& index = it->second;
    if (inserted) {
        index.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            index.emplace(table[i].symbol, table[i].function);  // first row of a name wins
        }
    }
    const auto row = index.find(symbol);
    return row == index.end() ? nullptr : row->second;
}
