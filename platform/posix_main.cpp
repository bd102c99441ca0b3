// SPDX-License-Identifier: MIT
// Process entry on POSIX hosts: the arguments after the program's name.
#include "run/run.h"

int main(int argc, char** argv) { run_update(argc - 1, argv + 1); }
