// The most executed rewrite sites. Written with write(2) into a fixed buffer: the fault report
// prints it from its signal handler.
#include <unistd.h>

#include "runtime/fault/signal_safe_text.h"
#include "runtime/isa_rewrite/isa_rewrite.h"

namespace {

constexpr int kMaxListed = 10;

// a before b: higher count, then lower site offset.
bool ranks_before(const IsaRewriteTable* table, uint32_t a, uint32_t b) {
    if (table->counters[a] != table->counters[b]) {
        return table->counters[a] > table->counters[b];
    }
    return table->records[a].site_offset < table->records[b].site_offset;
}

// A write may accept part of the text, so the rest is sent again. An error or a zero count ends
// the output silently.
void write_all(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, text, size);
        if (written <= 0) {
            return;
        }
        text += written;
        size -= static_cast<size_t>(written);
    }
}

} // namespace

// Keeps a sorted top list by insertion, without allocating. Counts 5, 9 and 7 for sites 0, 1 and 2
// build the lists 0, then 1 0, then 1 2 0. Sites that never ran are left out.
void print_isa_statistics(const IsaRewriteTable* table, int fd) {
    uint32_t top[kMaxListed];
    int listed = 0;
    for (uint32_t i = 0; i < table->site_count; ++i) {
        if (table->counters[i] == 0) {
            continue;
        }
        int at = listed < kMaxListed ? listed : kMaxListed;
        while (at > 0 && ranks_before(table, i, top[at - 1])) {
            // With a full list the search starts one past the end, so the first shift has no room
            // and the lowest entry is overwritten by the next one.
            if (at < kMaxListed) {
                top[at] = top[at - 1];
            }
            --at;
        }
        if (at < kMaxListed) {
            top[at] = i;
            if (listed < kMaxListed) {
                ++listed;
            }
        }
    }
    char buffer[1024];
    SignalSafeText text(buffer, sizeof(buffer));
    text.text("ISA: most executed sites:\n");
    for (int i = 0; i < listed; ++i) {
        const IsaSiteRecord& record = table->records[top[i]];
        text.text("  0x").hex(record.site_offset).text(" ").text(isa_kind_name(record.kind))
            .text(" ").dec(table->counters[top[i]]).text("\n");
    }
    write_all(fd, text.c_str(), text.size());
}
