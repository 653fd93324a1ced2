#pragma once
// `duskrend --vulkan-only`: proves that the Vulkan driver can run one command buffer and that
// its result can be read back. Prints one PASS or FAIL line; errors go to standard error.

// 0 for PASS, 1 for FAIL. A failing Vulkan call ends the process with exit code 1.
int run_vulkan_self_test();
