/*
 * Translates failure numbers in two stateless steps that can be chained: a Windows error code
 * becomes a host errno, and a host errno becomes the console's number. Windows code 145, for
 * example, gives ENOTEMPTY, which then gives 66. Both switches end in an EIO default, so an
 * unknown failure still reaches the game as a failure.
 */
#include "runtime/kernel/process/host_errno.h"

#include <cerrno>

namespace {

// The console's numbers where they differ from the host's, or where no host number exists.
constexpr int32_t kConsoleEIO = 5;
// On Linux EAGAIN is 11 and EDEADLK is 35, the reverse of the values here; passed through
// unchanged, a plain "try again" would read as a deadlock.
constexpr int32_t kConsoleEDEADLK = 11;
constexpr int32_t kConsoleEAGAIN = 35;
constexpr int32_t kConsoleETIMEDOUT = 60;
constexpr int32_t kConsoleELOOP = 62;
constexpr int32_t kConsoleENAMETOOLONG = 63;
constexpr int32_t kConsoleENOTEMPTY = 66;
constexpr int32_t kConsoleENOSYS = 78;
constexpr int32_t kConsoleEOVERFLOW = 84;
constexpr int32_t kConsoleECANCELED = 85;

} // namespace

// The labels are the host's own macros, so the switch follows whatever numbers the host gives
// them. 0 stays 0, which keeps success distinct from errors.
int32_t map_host_errno(int host_errno) {
    switch (host_errno) {
    // The classic Unix numbers 0 to 34 are the same on both sides.
    case 0:
    case EPERM:
    case ENOENT:
    case ESRCH:
    case EINTR:
    case EIO:
    case ENXIO:
    case E2BIG:
    case ENOEXEC:
    case EBADF:
    case ECHILD:
    case ENOMEM:
    case EACCES:
    case EFAULT:
    case EBUSY:
    case EEXIST:
    case EXDEV:
    case ENODEV:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
    case ENFILE:
    case EMFILE:
    case ENOTTY:
    case EFBIG:
    case ENOSPC:
    case ESPIPE:
    case EROFS:
    case EMLINK:
    case EPIPE:
    case ERANGE:
        return host_errno;
    case EAGAIN:
        return kConsoleEAGAIN;
    case EDEADLK:
        return kConsoleEDEADLK;
    case ENAMETOOLONG:
        return kConsoleENAMETOOLONG;
    case ENOSYS:
        return kConsoleENOSYS;
    case ENOTEMPTY:
        return kConsoleENOTEMPTY;
    case ECANCELED:
        return kConsoleECANCELED;
    case ELOOP:
        return kConsoleELOOP;
    case EOVERFLOW:
        return kConsoleEOVERFLOW;
    case ETIMEDOUT:
        return kConsoleETIMEDOUT;
    default:
        // ENOTBLK, ETXTBSY, EDOM, ENOLCK, EILSEQ, the socket errors and everything else.
        return kConsoleEIO;
    }
}

int win32_error_to_errno(uint32_t windows_error) {
    switch (windows_error) {
    case 0:
    // Reaching the end of a file counts as success, so the caller sees a short or empty read
    // instead of an error.
    case 38: // end of file
        return 0;
    case 2:
    case 3:
    case 15:
    case 53:
    case 67:
    case 123:
        return ENOENT;
    case 4:
        return EMFILE;
    case 5:
    case 19:
    case 32:
    case 33:
        return EACCES;
    case 6:
        return EBADF;
    case 8:
    case 14:
    case 1455:
        return ENOMEM;
    case 39:
    case 112:
        return ENOSPC;
    case 80:
    case 183:
        return EEXIST;
    case 87:
    case 131:
        return EINVAL;
    case 111:
    case 206:
        return ENAMETOOLONG;
    case 145:
        return ENOTEMPTY;
    case 267:
        return ENOTDIR;
    case 998:
        return EFAULT;
    default:
        return EIO;
    }
}
