// Guest program for the pad and the IME dialog reached through imports: opens the pad, reads
// one state, asks for a name and exits with 42 when every answer was right. 200 and above name
// a failed call.

extern int scePadInit(void);
extern int scePadOpen(int user, int type, int index, const void* parameter);
extern int scePadReadState(int handle, void* state);
extern int scePadSetVibration(int handle, const void* parameters);
extern int sceImeDialogInit(const void* parameter, const void* extended);
extern int sceImeDialogGetStatus(void);
extern int sceImeDialogGetResult(void* result);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static unsigned char state[120];
static unsigned char vibration[2] = {40, 80};
static unsigned char parameter[160];
static unsigned short name[17];
static unsigned int result = 99;

void _start(void* args, void (*exit_handler)(void)) {
    if (scePadOpen(1, 0, 0, 0) != (int)0x80920005) {
        exit_group(201);
    }
    if (scePadInit() != 0 || scePadOpen(1, 0, 0, 0) != 1) {
        exit_group(202);
    }
    if (scePadReadState(1, state) != 0 || state[76] != 1 || state[4] != 128 || state[104] < 1) {
        exit_group(203);
    }
    if (scePadSetVibration(1, vibration) != 0) {
        exit_group(204);
    }
    *(unsigned int*)(parameter + 36) = 16;
    *(unsigned short**)(parameter + 40) = name;
    if (sceImeDialogInit(parameter, 0) != 0 || sceImeDialogGetStatus() != 2) {
        exit_group(205);
    }
    if (sceImeDialogGetResult(&result) != 0 || result != 0) {
        exit_group(206);
    }
    if (name[0] != 'A' || name[1] != 'n' || name[2] != 'a' || name[3] != 0) {
        exit_group(207);
    }
    exit_group(42);
}
