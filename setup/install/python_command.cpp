/*
 * Picks the interpreter for the preparation scripts by looking at files and the environment only;
 * nothing is started here. python_command takes the release's private interpreter if there is one,
 * and otherwise has find_on_search_path go through a colon-separated list of folders.
 */
#include "setup/install/python_command.h"

#include <cstdlib>
#include <filesystem>

#include "setup/core/paths.h"

namespace setup {

namespace {

namespace fs = std::filesystem;

// What the C library searches when PATH is unset.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// fs::status follows links, so a python3 that links to a versioned binary is judged by its target.
// Folders carry execute bits too, hence the test for a regular file. One execute bit of the three
// is enough.
bool is_program_file(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) {
        return false;
    }
    constexpr fs::perms kAnyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & kAnyExecute) != fs::perms::none;
}

} // namespace

std::string private_python_of(const std::string& prepare_folder) {
    return join_path(join_path(join_path(prepare_folder, "python"), "bin"), "python3");
}

std::string find_on_search_path(const std::string& name, const std::string& search_path) {
    size_t start = 0;
    // `<=` lets the text after the last colon be read, even when it is empty. For "/a:/b" the
    // entries are cut at 0 to 2 and 3 to 5; start then becomes 6, past the size of 5, and the loop
    // ends.
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string::npos) {
            end = search_path.size();
        }
        const std::string entry = search_path.substr(start, end - start);
        start = end + 1;
        if (entry.empty() || entry.front() != '/') {
            continue;
        }
        const std::string candidate = join_path(entry, name);
        if (is_program_file(candidate)) {
            return normal_path(candidate);
        }
    }
    return {};
}

std::vector<std::string> python_command(const std::string& prepare_folder,
                                        const std::optional<std::string>& search_path) {
    // A release's own interpreter is used even when it cannot run: starting it then
    // names the broken file, instead of quietly running another Python.
    const std::string own = private_python_of(prepare_folder);
    std::error_code ec;
    if (fs::is_regular_file(own, ec)) {
        return {own};
    }
    // A given search path wins over the environment, even an empty one, which finds nothing.
    std::string path_value = kDefaultSearchPath;
    if (search_path) {
        path_value = *search_path;
    } else if (const char* from_environment = std::getenv("PATH")) {
        path_value = from_environment;
    }
    // The whole path is searched for python3 first, so a python3 in the last entry beats a python
    // in the first.
    for (const char* name : {"python3", "python"}) {
        std::string found = find_on_search_path(name, path_value);
        if (!found.empty()) {
            return {std::move(found)};
        }
    }
    return {};
}

} // namespace setup
