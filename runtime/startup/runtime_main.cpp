#include "runtime/startup/runtime_main.h"

#include <cstdio>

int runtime_main(int argc, char** argv) {
    std::fprintf(stderr, "duskrend: start-up not built yet\n");
    return 1;
}
