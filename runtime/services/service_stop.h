#pragma once

// The services' STOP: the message on standard error, then the process ends at once with 21.
[[noreturn]] void service_stop(const char* message);
