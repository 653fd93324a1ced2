#pragma once

// The thread module's start-up steps, which the start runs in order before the game's code:
// the guest TLS slot, the module TLS images and template, the main thread's guest record.

#include <cstdint>

struct BootImage;

// The thread-environment TLS slot through which guest code reads its TCB.
void allocate_guest_tls_slot();
// Guest TCB load redirection: the pseudo-TEB offset of the slot that holds each guest thread's
// TCB (guest threads own the slot). 0 while there is none: guest TCB loads are left as they are.
uint64_t guest_tcb_slot_offset();
// Guest run-time set-up before the module initialisers: module TLS images, the TLS template,
// the main thread's guest record, the module table for the module services.
void register_module_tls(const BootImage& image, uint64_t module_index);
void set_guest_tls_template(const BootImage& image);
void setup_main_guest_thread();
