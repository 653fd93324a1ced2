#pragma once
// Runs a helper program with chosen environment variables and collects what it wrote.
#include <string>
#include <utility>
#include <vector>

struct ChildResult {
    int exit_code = -1; // 128 + signal when killed by one
    std::string out;
    std::string err;
};

// Each variable is {name, value}; a null value removes it from the child's environment.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, const char*>>& env);
