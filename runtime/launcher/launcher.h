// Launcher mode: a start without a boot image finds the prepared game through paths.ini.
#pragma once

#include <string>
#include <vector>

// 0: argc/argv now name the boot image and its options, as a direct start would; 1: the
// message was shown. May end the process with the watched child's exit code.
int launcher_main(int* argc, const char* const** argv);

// The same with the program's path and the start kind given (for tests). A GUI start is one
// whose standard output is not a terminal.
int launcher_main_with(const std::string& program_path, bool gui_start, int* argc,
                       const char* const** argv);

// The title of the launcher's message boxes.
inline constexpr char kLauncherTitle[] = "DuskRend";

// "ERROR: <message>" on standard error and, on a start without a terminal, in a message box.
void launcher_error(const char* message);

// The first line of a file, trimmed like a paths.ini value; empty when it cannot be read.
std::string read_release_line(const std::string& path);

// Creates every missing folder along the path, then the path itself; true when it exists.
bool create_folder_path(const std::string& path);
