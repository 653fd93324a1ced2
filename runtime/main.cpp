#include "runtime/cpu/cpu_check_first.h"
#include "runtime/startup/runtime_main.h"

DUSKREND_CHECK_CPU_FIRST;

int main(int argc, char** argv) {
    return runtime_main(argc, argv);
}
