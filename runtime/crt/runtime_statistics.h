#pragma once

// The statistics printout of every orderly end of the process. Each module that keeps counters
// hands in its printer; they print in the fixed order of RuntimeStatisticsSource.

#define DUSKREND_RUNTIME_STATISTICS_SOURCES(X)                                                     \
    X(GuestThreads)                                                                                \
    X(MutexesAndConditions)                                                                        \
    X(ReadWriteLocks)                                                                              \
    X(Semaphores)                                                                                  \
    X(EventFlags)                                                                                  \
    X(AppContent)                                                                                  \
    X(GuestMemory)                                                                                 \
    X(AudioOut)                                                                                    \
    X(Pad)                                                                                         \
    X(SaveData)                                                                                    \
    X(Files)                                                                                       \
    X(LinkedModules)

enum class RuntimeStatisticsSource {
#define DUSKREND_STATISTICS_ENUM(name) name,
    DUSKREND_RUNTIME_STATISTICS_SOURCES(DUSKREND_STATISTICS_ENUM)
#undef DUSKREND_STATISTICS_ENUM
        Count
};

using StatisticsPrinter = void (*)();

// Sets (or with null clears) the printer of one module; set during start-up.
void set_statistics_printer(RuntimeStatisticsSource source, StatisticsPrinter printer);

// The C-runtime lines, every module's lines in order, the memory-operation line, then the
// finalizer callback when one is set. Called at guest exit (verbose), on a STOP, by the
// watchdog and when the window is closed.
void print_runtime_statistics();

// The last step of the printout; null until the start-up sets runtime_finalizer.
void set_finalizer_callback(StatisticsPrinter callback);

// The finalizer: the rewrite table's site statistics when one was loaded, then the GPU copy
// pool's yield count when the GPU side was started.
void runtime_finalizer();

// The rewrite module's site statistics, printed by runtime_finalizer; null while none loaded.
void set_rewrite_statistics_printer(StatisticsPrinter printer);
