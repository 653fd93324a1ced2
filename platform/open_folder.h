#pragma once
// Showing a folder to the player in the desktop's file manager.
#include <cstdint>
#include <string>

namespace Platform {

// Starts the desktop's folder opener on `folder` and does not wait for it. The folder is passed
// as one argument, never through a shell. Answers the started process (WaitForChild reaps it)
// or -1 when it could not be started.
std::intptr_t OpenFolderInFileManager(const std::string& folder);

// Tests run their own program (a path) in place of the desktop's opener (null: the real one).
void SetFolderOpenerForTest(const char* program);

} // namespace Platform
