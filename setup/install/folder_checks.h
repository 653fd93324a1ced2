#pragma once
// How the folders the user chose lie to each other, and paths that cannot be stored.
#include <string>
#include <vector>

namespace setup {

// Whether folder `a` is folder `b` or lies inside it. Both are compared in their weakly
// canonical forms (links in the existing part resolved, the rest appended), so a link
// cannot hide that one folder is inside the other, and a folder that does not exist yet
// is placed by its nearest existing parent.
bool is_within(const std::string& a, const std::string& b);
// Whether the two paths name one folder, compared the same way.
bool same_place(const std::string& a, const std::string& b);

// The items in order with ", " between them.
std::string join_with_commas(const std::vector<std::string>& items);

// A carriage return or line feed in a path would add lines to paths.ini.
bool has_line_break(const std::string& path);
// Throws "<what> contains a line break, ..." when the path has one.
void refuse_line_break(const std::string& what, const std::string& path);

// A blank, tab or double quote at the end would be trimmed off when paths.ini is read back,
// naming another folder.
bool has_trimmed_end(const std::string& path);
// Refuses a path paths.ini cannot hold or keep: a line break or a trimmed end.
void refuse_unstorable_path(const std::string& what, const std::string& path);

} // namespace setup
