// Seams for the start-up steps whose modules come later; see pending_steps.h. When a module
// lands, it defines the function in its own file and deletes it here. None is pending now.

#include "runtime/startup/pending_steps.h"
