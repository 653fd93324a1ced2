#include "runtime/crt/runtime_statistics.h"
#include "runtime/hle/kernel_service.h"
#include "runtime/hle/library_registration.h"
#include "runtime/kernel/sync/event_flag.h"
#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/sync/guest_rwlock.h"
#include "runtime/kernel/sync/guest_semaphore.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/services/app_content.h"
#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/pad/pad.h"
#include "runtime/services/save_data/save_data.h"

// The service thread comes first: the event-queue module may schedule timers while it registers.
// The thread, lock and file counters exist whether or not imports are bound natively, so their
// printers are registered on every start: a trap report of a strict run shows them too.
void RegisterAllLibraries() {
    kernel_service_start();
    register_library_modules(nullptr);
    set_statistics_printer(RuntimeStatisticsSource::GuestThreads, print_thread_statistics);
    set_statistics_printer(RuntimeStatisticsSource::MutexesAndConditions,
                           print_mutex_cond_statistics);
    set_statistics_printer(RuntimeStatisticsSource::ReadWriteLocks, print_rwlock_statistics);
    set_statistics_printer(RuntimeStatisticsSource::Semaphores, print_semaphore_statistics);
    set_statistics_printer(RuntimeStatisticsSource::EventFlags, print_event_flag_statistics);
    set_statistics_printer(RuntimeStatisticsSource::GuestMemory, print_memory_statistics);
    set_statistics_printer(RuntimeStatisticsSource::Files, print_file_statistics);
    set_statistics_printer(RuntimeStatisticsSource::AppContent, print_app_content_statistics);
    set_statistics_printer(RuntimeStatisticsSource::AudioOut, print_audio_out_statistics);
    set_statistics_printer(RuntimeStatisticsSource::Pad, print_pad_statistics);
    set_statistics_printer(RuntimeStatisticsSource::SaveData, print_save_data_statistics);
    // A save a killed process left mid-mount is put back before the game can list it.
    recover_interrupted_saves();
}
