// A deferred linked module: the game starts it by name. Its initialiser counts its calls and
// answers 7 when it receives the three argument bytes "abc".
#include "guest_io.h"

static volatile int init_calls;

__attribute__((visibility("default"))) int module_start(u64 argument_size, const char* argument, void* start_param) {
    init_calls = init_calls + 1;
    if (argument_size == 3 && argument != 0 && argument[0] == 'a' && argument[1] == 'b' && argument[2] == 'c') {
        return 7;
    }
    return 8;
}

__attribute__((visibility("default"))) int fios_init_calls(void) {
    return init_calls;
}
