/*
 * Runs the script through a shell and collects its printed pairs in a map, which stays empty if
 * the pipe cannot be opened.
 */
#include "tests/support/export_nids.h"

#include <cstdio>

std::map<std::string, std::string> ScriptExportNids(const char* python, const char* script,
                                                    const char* table) {
    const std::string command = std::string{python} + " " + script + " " + table;
    std::map<std::string, std::string> nids;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return nids;
    }
    char name[256];
    char nid[32];
    // Widths leave room for the terminator; reading stops at the first incomplete pair.
    while (std::fscanf(pipe, "%255s %31s", name, nid) == 2) {
        nids[name] = nid;
    }
    pclose(pipe);
    return nids;
}
