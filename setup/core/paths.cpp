/*
 * Builds and normalises paths, and checks folders for the files of a dump or an update.
 * normal_path gives the one spelling that comparisons rely on; dump_folder_of uses it to turn
 * typed input into a folder, and missing_dump_files starts from that folder. Apart from making a
 * path absolute, normalising works on the text alone and resolves no symbolic links.
 */
#include "setup/core/paths.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "platform/program_path.h"
#include "setup/core/files.h"

namespace setup {

namespace {

namespace fs = std::filesystem;

// Relative to the dump folder; missing files are reported in this order.
constexpr std::array<std::string_view, 4> kDumpFiles = {
    "eboot.bin",
    "sce_sys/param.sfo",
    "sce_module/libc.prx",
    "sce_module/libSceFios2.prx",
};

} // namespace

std::string own_folder() {
    return fs::path{Platform::RunningProgramPath()}.parent_path().string();
}

std::string join_path(const std::string& base, const std::string& part) {
    return (fs::path{base} / part).string();
}

std::string normal_path(const std::string& path) {
    std::error_code ec;
    if (path.empty()) {
        return {};
    }
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return {};
    }
    // The host reads any run of leading separators as the one root.
    std::string text = absolute.string();
    // Keeps exactly one leading '/': "//a" loses one character and becomes "/a". For "/" the
    // search finds nothing, the size 1 stands in, and nothing is erased. This counts on an
    // absolute path starting with '/'.
    text.erase(0, std::min(text.find_first_not_of('/'), text.size()) - 1);
    absolute = fs::path{text}.lexically_normal();
    // "/a/b/" has an empty file name and becomes "/a/b". The root has no relative part, which ends
    // the loop there; its parent is itself.
    while (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path();
    }
    return absolute.string();
}

bool same_path(const std::string& a, const std::string& b) {
    return normal_path(a) == normal_path(b);
}

std::string dump_folder_of(const std::string& path) {
    // A path that does not exist is returned as a folder, so missing_dump_files then lists the
    // whole table for it.
    const std::string normal = normal_path(path);
    if (is_regular_file(normal)) {
        return fs::path{normal}.parent_path().string();
    }
    return normal;
}

std::vector<std::string> missing_dump_files(const std::string& path) {
    const std::string folder = dump_folder_of(path);
    std::vector<std::string> missing;
    for (std::string_view name : kDumpFiles) {
        if (!is_regular_file(join_path(folder, std::string{name}))) {
            missing.emplace_back(name);
        }
    }
    return missing;
}

bool is_update_folder(const std::string& folder) {
    return is_regular_file(join_path(folder, "eboot.bin")) &&
           is_regular_file(join_path(join_path(folder, "sce_sys"), "param.sfo"));
}

} // namespace setup
