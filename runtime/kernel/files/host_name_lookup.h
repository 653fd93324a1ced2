#pragma once
// Host-side checks of a resolved guest path: the path must stay inside its mount root even
// through symbolic links, and a component missing on the case-sensitive host is matched without
// regard to ASCII case against a cached listing of its folder.
#include <cstddef>

// `path` begins with `root`. Replaces missing components by their case-insensitive matches in
// place (ASCII folding keeps the length) and checks the deepest existing part against the
// canonical root. 0, or EACCES when the path leads outside the root (or through a link that
// cannot be followed), or another host errno when the host refuses to look.
int settle_host_path(const char* root, char* path);

// Drops the cached listing of the folder that holds `host_path`; with `tree`, also those of
// `host_path` itself and everything below it (a renamed or removed folder).
void forget_folder_listing(const char* host_path, bool tree);

// Drops every cached listing and canonical root (tests only).
void forget_all_folder_listings();
