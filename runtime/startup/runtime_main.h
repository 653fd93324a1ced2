#pragma once

// The runtime's entry: returns the process exit code, or does not return.
int runtime_main(int argc, char** argv);
