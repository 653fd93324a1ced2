#pragma once
// A registry mutex of the kernel object modules: a host mutex, so that waiters can sleep on
// host condition variables with it released. Its failures cannot come from the game.
#include "platform/host_sync.h"

class HostLockGuard {
public:
    explicit HostLockGuard(Platform::HostMutex* mutex) : mutex_(mutex) {
        Platform::HostMutexLock(mutex_);
    }
    ~HostLockGuard() { Platform::HostMutexUnlock(mutex_); }
    HostLockGuard(const HostLockGuard&) = delete;
    HostLockGuard& operator=(const HostLockGuard&) = delete;

private:
    Platform::HostMutex* mutex_;
};

// A normal host mutex, made on first use and never destroyed: threads may still use it at exit.
inline Platform::HostMutex* new_registry_mutex() {
    auto* mutex = new Platform::HostMutex;
    Platform::HostMutexInit(mutex, Platform::HostMutexKind::Normal);
    return mutex;
}
