/*
 * Runs the start-up side of the instruction rewrite around one process-wide table. Loading
 * publishes the table and registers the statistics printer; the size and match queries then read
 * it, answering 0 or false while there is none. Applying has no such check, so a load must have
 * succeeded first. The match has to come before applying, because patching changes the bytes that
 * the digest covers.
 */
#include "runtime/isa_rewrite/isa_rewrite_startup.h"

#include <cstdio>

#include "runtime/cpu/cpu_check.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/isa_rewrite/isa_rewrite.h"
#include "runtime/loader/boot_image.h"
#include "runtime/startup/rewrite_decision.h"

namespace {

void print_statistics_on_stdout() {
    // The statistics go to descriptor 1 directly, past the stdio buffer, so text already buffered
    // must go out first to keep the order.
    std::fflush(stdout);
    print_isa_statistics(isa_rewrite_table(), 1);
}

} // namespace

bool isa_rewrite_load_table(const char* path) {
    IsaRewriteTable* table = load_isa_rewrite_table(path);
    if (table == nullptr) {
        return false;
    }
    set_isa_rewrite_table(table);
    // Registered after the table is stored, since the printer dereferences it without a null
    // check.
    set_rewrite_statistics_printer(print_statistics_on_stdout);
    return true;
}

uint64_t isa_rewrite_stub_area_size() {
    const IsaRewriteTable* table = isa_rewrite_table();
    return table != nullptr ? isa_stub_area_size(table) : 0;
}

bool isa_rewrite_table_matches(const BootImage& image) {
    const IsaRewriteTable* table = isa_rewrite_table();
    return table != nullptr &&
           verify_isa_table_image(table, image.image_base, image.image_size) == 0;
}

bool isa_rewrite_apply(BootImage* image, uint8_t* stub_area, uint64_t mode,
                       const char* missing_names) {
    IsaRewriteSummary summary;
    apply_isa_rewrite(&summary, isa_rewrite_table(), image->image_base, stub_area, mode);
    if (summary.not_emulable != 0) {
        // Declared outside the inner block because missing_names may point here until the STOP
        // line is printed. The suffix takes 35 characters, so the 48 extra bytes hold it and the
        // terminator.
        char forced_names[kCpuNamesSize + 48];
        if (mode == kIsaRewriteForced) {
            // The processor may lack nothing: name the sets of the sites that stop the start.
            const IsaRewriteTable* table = isa_rewrite_table();
            uint32_t sets = 0;
            for (uint32_t i = 0; i < table->site_count; ++i) {
                if (table->records[i].method == kIsaMethodNone) {
                    sets |= isa_site_cpu_set(&table->records[i]);
                }
            }
            char names[kCpuNamesSize];
            cpu_set_names(sets, names, sizeof(names));
            std::snprintf(forced_names, sizeof(forced_names),
                          "%s (forced by DUSKREND_ISA_REWRITE=1)", names);
            missing_names = forced_names;
        }
        std::printf("STOP: this CPU lacks %s and %u sites use encodings the rewrite cannot "
                    "emulate\n",
                    missing_names, summary.not_emulable);
        // Flushes all open output streams, so the message is out even if the process then ends
        // without stdio cleanup.
        std::fflush(nullptr);
        return false;
    }
    if (mode == kIsaRewriteForced) {
        std::printf("ISA: forced rewrite of all %u sites (DUSKREND_ISA_REWRITE=1), %u skipped\n",
                    summary.rewritten, summary.skipped);
    } else {
        std::printf("ISA: CPU lacks %s: %u sites rewritten (%u jmp, %u relocated, %u int3), %u "
                    "skipped\n",
                    missing_names, summary.rewritten, summary.jump, summary.jump_next,
                    summary.breakpoint, summary.skipped);
    }
    return true;
}
