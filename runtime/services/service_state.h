#pragma once

// State shared by the service libraries: one process-wide mutex and one handle sequence that
// net pools, HTTP templates, callback registrations, score requests and trophy contexts all
// draw from, so no two of them share a value.

#include <cstdint>
#include <mutex>

extern std::mutex service_mutex;
// Guarded by service_mutex; the first handle is 1.
extern uint32_t service_handle_counter;

// Under service_mutex: the current value, then one more.
uint32_t next_service_handle();

// The user service's single event and the NP request table, as at start (tests only).
void reset_services_for_test();
