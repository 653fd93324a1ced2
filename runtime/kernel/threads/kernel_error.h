#pragma once
// Result codes of the libkernel natives: sce-named natives return 0 or 0x80020000 plus the
// console's errno number; POSIX-named ones return the errno number itself.
#include <cstdint>

constexpr int32_t kernel_error(int32_t console_errno) {
    return static_cast<int32_t>(0x80020000u | static_cast<uint32_t>(console_errno));
}

// The console's errno numbers (FreeBSD's).
constexpr int32_t kConsoleEPERM = 1;
constexpr int32_t kConsoleENOENT = 2;
constexpr int32_t kConsoleESRCH = 3;
constexpr int32_t kConsoleEIO = 5;
constexpr int32_t kConsoleEDEADLK = 11;
constexpr int32_t kConsoleENOMEM = 12;
constexpr int32_t kConsoleEACCES = 13;
constexpr int32_t kConsoleEFAULT = 14;
constexpr int32_t kConsoleEBUSY = 16;
constexpr int32_t kConsoleEINVAL = 22;
constexpr int32_t kConsoleENOSPC = 28;
constexpr int32_t kConsoleEAGAIN = 35;
constexpr int32_t kConsoleETIMEDOUT = 60;
constexpr int32_t kConsoleENAMETOOLONG = 63;

constexpr int32_t kKernelEPERM = kernel_error(kConsoleEPERM);         // 0x80020001
constexpr int32_t kKernelENOENT = kernel_error(kConsoleENOENT);       // 0x80020002
constexpr int32_t kKernelESRCH = kernel_error(kConsoleESRCH);         // 0x80020003
constexpr int32_t kKernelEDEADLK = kernel_error(kConsoleEDEADLK);     // 0x8002000b
constexpr int32_t kKernelENOMEM = kernel_error(kConsoleENOMEM);       // 0x8002000c
constexpr int32_t kKernelEACCES = kernel_error(kConsoleEACCES);       // 0x8002000d
constexpr int32_t kKernelEFAULT = kernel_error(kConsoleEFAULT);       // 0x8002000e
constexpr int32_t kKernelEBUSY = kernel_error(kConsoleEBUSY);         // 0x80020010
constexpr int32_t kKernelEINVAL = kernel_error(kConsoleEINVAL);       // 0x80020016
constexpr int32_t kKernelENOSPC = kernel_error(kConsoleENOSPC);       // 0x8002001c
constexpr int32_t kKernelEAGAIN = kernel_error(kConsoleEAGAIN);       // 0x80020023
constexpr int32_t kKernelETIMEDOUT = kernel_error(kConsoleETIMEDOUT); // 0x8002003c
constexpr int32_t kKernelENAMETOOLONG = kernel_error(kConsoleENAMETOOLONG); // 0x8002003f

// The POSIX-named form of a kernel result: its low 16 bits.
constexpr int32_t posix_result(int32_t kernel_result) {
    return kernel_result & 0xFFFF;
}
