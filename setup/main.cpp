/*
 * Hands the arguments, without the program name, to setup_main and returns its exit code.
 */
#include <string>
#include <vector>

#include "setup/setup_main.h"

int main(int argc, char** argv) {
    return setup::setup_main(std::vector<std::string>(argv + 1, argv + argc));
}
