#pragma once
// Paths of the setup program: UTF-8, joined with '/', compared exactly (the host's
// file names are case-sensitive).
#include <string>
#include <vector>

namespace setup {

// The folder that holds the running program.
std::string own_folder();

// `base` joined with `part`; an absolute part replaces the base.
std::string join_path(const std::string& base, const std::string& part);

// Absolute and lexically normal, without a trailing separator below the root; empty
// when it cannot be made absolute.
std::string normal_path(const std::string& path);
bool same_path(const std::string& a, const std::string& b);

// The dump folder a path typed for the game stands for: the folder itself, or the
// folder of a named file such as its eboot.bin.
std::string dump_folder_of(const std::string& path);
// The dump files missing from that folder, in the dump file table's order.
std::vector<std::string> missing_dump_files(const std::string& path);
// Whether the folder (taken as written) holds an update: eboot.bin and sce_sys/param.sfo.
bool is_update_folder(const std::string& folder);

} // namespace setup
