// Guest program for libSceSsl reached through imports: two contexts, an emptied certificate
// list, a stubbed certificate call and the end. Exits 0 when every answer is right; 200 and
// above name the failed call.

typedef unsigned long u64;

extern int sceSslInit(u64 pool_size);
extern int sceSslGetCaCerts(int context, void* certs);
extern int sceSslTerm(int context);
extern int CA_MGMT_free(void* memory);
extern int SSL_connect(int socket, int name_length, void* name, void* cipher, void* status);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static u64 certs[3] = {1, 2, 3};

void _start(void* args, void (*exit_handler)(void)) {
    const int first = sceSslInit(0x40000);
    if (first < 1) {
        exit_group(201);
    }
    if (sceSslGetCaCerts(first, certs) != 0 || certs[0] != 0 || certs[1] != 0 || certs[2] != 0) {
        exit_group(202);
    }
    if (CA_MGMT_free(0) != 0 || SSL_connect(3, 0, 0, 0, 0) != 0) {
        exit_group(203);
    }
    if (sceSslTerm(first) != 0) {
        exit_group(204);
    }
    if (sceSslInit(0x40000) != first + 1) {
        exit_group(205);
    }
    exit_group(0);
}
