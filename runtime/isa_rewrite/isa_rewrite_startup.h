#pragma once
// The rewrite's start-up steps: the table load, the stub area's size, the match against the
// loaded image, and the rewrite with its summary line.
#include <cstdint>

struct BootImage;

// Loads the table as the process-wide one; false when it failed (the reason is on stderr).
bool isa_rewrite_load_table(const char* path);
uint64_t isa_rewrite_stub_area_size();
// The image as read, before relocations: its size and digest must be the table's.
bool isa_rewrite_table_matches(const BootImage& image);
// Rewrites the sites and prints the summary line; with sites the rewrite cannot emulate it
// prints the STOP line instead, patches nothing and answers false.
bool isa_rewrite_apply(BootImage* image, uint8_t* stub_area, uint64_t mode,
                       const char* missing_names);
