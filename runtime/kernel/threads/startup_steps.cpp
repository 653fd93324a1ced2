// The start-up steps of the thread module: the TCB slot, the TLS templates, the main thread's
// record.

#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/module_tls.h"
#include "runtime/loader/boot_image.h"
#include "runtime/kernel/threads/startup_steps.h"

// The offset is dropped here; guest_tcb_slot_offset asks the same function when the value is
// needed.
void allocate_guest_tls_slot() {
    (void)guest_tls_slot_offset();
}

uint64_t guest_tcb_slot_offset() {
    return guest_tls_slot_offset();
}

// module_index must name an element of image.modules. The TLS offset is relative to the image
// base, so the two are added to give an absolute address.
void register_module_tls(const BootImage& image, uint64_t module_index) {
    const LinkedModule& module = image.modules[module_index];
    register_module_tls_entry(module.tls_module_id,
                              reinterpret_cast<uint64_t>(image.image_base) + module.tls_image_offset,
                              module.tls_file_size, module.tls_memory_size);
}

void set_guest_tls_template(const BootImage& image) {
    const BootTls& tls = image.eboot_tls;
    set_eboot_tls_template(reinterpret_cast<uint64_t>(image.image_base) + tls.image_offset,
                           tls.file_size, tls.memory_size, tls.alignment);
}

// Created threads set their floating-point control in guest_thread_start. The main thread does not
// start there, so it is done here.
void setup_main_guest_thread() {
    register_main_thread();
    set_guest_fp_control();
}
