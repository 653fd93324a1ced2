// The exit sample: the game's first library call is exit(42), made through its import slot,
// so the run shows the binder, the C-runtime exit and the process exit code end to end.

extern void exit(int status) __attribute__((noreturn));

__attribute__((noreturn)) void _start(void) {
    exit(42);
}
