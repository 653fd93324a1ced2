#pragma once
// Save folder names: which names may become host folders, which folders a search lists, and
// the search pattern. Pure text rules, shared by the natives, the dialogs and the fuzz runs.
#include <cstddef>

inline constexpr size_t kSaveDirNameSize = 32;  // 31 characters and a zero

// 1 to 31 characters, not beginning with '.', '/' or '\', without '/', '\' or "..". Reads at
// most 32 bytes of the text.
bool save_dir_name_valid(const char* name);

// True for a folder of the save root that is not a save: hidden names (temporaries, interrupted
// deletes), names of 32 characters or more, system folders and backups.
bool save_search_skips(const char* name);

// '%' matches any run of characters (none too), '_' exactly one, anything else itself; the
// whole name must match. Linear in the product of the lengths at worst, never exponential.
bool match_save_dir_pattern(const char* pattern, const char* name);
