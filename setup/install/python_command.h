#pragma once
// The Python interpreter that runs the preparation scripts.
#include <optional>
#include <string>
#include <vector>

namespace setup {

// The private interpreter a release may carry in its prepare folder.
std::string private_python_of(const std::string& prepare_folder);

// The full path of the first executable regular file `name` in the absolute entries of
// `search_path` (a PATH value), in order. Empty and relative entries are skipped: they
// name the current folder, which must not decide what runs.
std::string find_on_search_path(const std::string& name, const std::string& search_path);

// The interpreter command (one argument): the private interpreter, else python3, else
// python on the search path. Empty when none is found. `search_path` absent: PATH, or
// the system's default when PATH is unset.
std::vector<std::string> python_command(const std::string& prepare_folder,
                                        const std::optional<std::string>& search_path = std::nullopt);

} // namespace setup
