// Guest program for the service libraries reached through imports: loads the app-content
// module, initialises it, reads application parameter 1, asks the user and system services and
// makes one offline HTTP connection, then exits with a code built from the answers. 200 and
// above name a failed call.

typedef unsigned long u64;

extern int sceSysmoduleLoadModule(unsigned int number);
extern int sceAppContentInitialize(const void* init, void* boot);
extern int sceAppContentAppParamGetInt(unsigned int id, int* value);
extern int sceUserServiceGetInitialUser(int* user);
extern int sceSystemServiceParamGetInt(int id, int* value);
extern int sceHttpCreateConnection(int template_id, const char* host, const char* scheme,
                                   unsigned short port, int keep_alive);
extern int sceNetCtlGetState(int* state);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static unsigned char init[32];
static unsigned char boot[40];

void _start(void* args, void (*exit_handler)(void)) {
    if (sceSysmoduleLoadModule(0xB4) != 0) {
        exit_group(201);
    }
    for (int i = 0; i < 40; ++i) {
        boot[i] = 0x55;
    }
    if (sceAppContentInitialize(init, boot) != 0 || boot[39] != 0) {
        exit_group(202);
    }
    int parameter = -1;
    if (sceAppContentAppParamGetInt(1, &parameter) != 0) {
        exit_group(203);
    }
    int user = 0;
    if (sceUserServiceGetInitialUser(&user) != 0) {
        exit_group(204);
    }
    int language = 0;
    if (sceSystemServiceParamGetInt(1, &language) != 0) {
        exit_group(205);
    }
    int state = 9;
    if (sceNetCtlGetState(&state) != 0) {
        exit_group(206);
    }
    const int connection = sceHttpCreateConnection(1, "example.invalid", "https", 443, 1);
    // parameter * 10 + user * 3 + language + (connection == 0x10000) + state
    exit_group(parameter * 10 + user * 3 + language + (connection == 0x10000) + state);
}
