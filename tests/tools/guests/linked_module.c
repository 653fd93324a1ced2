// Packer test input: a linked module exporting a function and an object the import guest
// uses, its initialiser, and a helper it keeps to itself.
__attribute__((visibility("default"))) int some_table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
static int calls;

__attribute__((visibility("hidden"))) int module_helper(int value) {
    return value + some_table[1];
}

__attribute__((visibility("default"))) int sceUserServiceInitialize(void* params) {
    calls = calls + 1;
    return module_helper(calls);
}

__attribute__((visibility("default"))) int module_start(unsigned long size, const void* argument, void* param) {
    return 0;
}
