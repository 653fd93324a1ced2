// Guest program for the HMD queries that depend on the SDK version in the image's procparam
// block: opens the device, then asks for the eye offsets and the inertial data. Exits 4 when
// they answer as for an SDK below 4.50 (offsets written, inertial data not available), 5 when
// both refuse as from 4.50 on; 200 and above name a failed call.

typedef struct {
    float x;
    float y;
    int reserved;
} eye_offset;

extern unsigned int sceHmdInitialize315(const void* parameter);
extern unsigned int sceHmdOpen(int user, int type, int index, const void* parameter);
extern unsigned int sceHmdGet2DEyeOffset(unsigned int handle, eye_offset* left, eye_offset* right);
extern unsigned int sceHmdGetInertialSensorData(unsigned int handle, void* data, int count);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static void* parameter[2];
static eye_offset left, right;
static unsigned char data[256];

void _start(void* args, void (*exit_handler)(void)) {
    if (sceHmdInitialize315(parameter) != 0) {
        exit_group(201);
    }
    const unsigned int handle = sceHmdOpen(1, 0, 0, 0);
    if (handle != 0x0F000000u) {
        exit_group(202);
    }
    const unsigned int eye = sceHmdGet2DEyeOffset(handle, &left, &right);
    const unsigned int inertial = sceHmdGetInertialSensorData(handle, data, 1);
    if (eye == 0 && inertial == 0x81110004u && left.x < -0.03f && right.x > 0.03f) {
        exit_group(4);
    }
    if (eye == 0x81110003u && inertial == 0x81110003u) {
        exit_group(5);
    }
    exit_group(203);
}
