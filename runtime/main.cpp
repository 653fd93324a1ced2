/*
 * Passes the process arguments straight to runtime_main and returns its result.
 */
#include "runtime/startup/runtime_main.h"

int main(int argc, char** argv) {
    return runtime_main(argc, argv);
}
