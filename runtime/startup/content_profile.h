#pragma once

// Reads the content profile ("RGCONT01" and 20 bytes) and hands its body to the app-content
// module. Failures end the process through runtime_error_exit.
void load_content_profile(const char* path);
