#pragma once

// The NIDs an independent script computes for an export table: the tests compare the
// registered NIDs against them.

#include <map>
#include <string>

// "name NID" pairs printed by `python script table`; empty when the script cannot run.
std::map<std::string, std::string> ScriptExportNids(const char* python, const char* script,
                                                    const char* table);
