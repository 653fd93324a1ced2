/*
 * Holds the mutex and handle counter that the services share. next_service_handle locks the mutex
 * itself, so a caller already holding it would deadlock; the reset holds it across both _locked
 * calls.
 */
#include "runtime/services/service_state.h"

#include "runtime/services/np_requests.h"
#include "runtime/services/user_service.h"

std::mutex service_mutex;
uint32_t service_handle_counter = 1;

uint32_t next_service_handle() {
    std::lock_guard<std::mutex> lock(service_mutex);
    return service_handle_counter++;
}

void reset_services_for_test() {
    std::lock_guard<std::mutex> lock(service_mutex);
    service_handle_counter = 1;
    reset_user_service_event_locked();
    reset_np_requests_locked();
}
