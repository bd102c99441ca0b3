// SPDX-License-Identifier: MIT
// One run of the program, from its arguments to the process exit.
#pragma once

// args holds the arguments after the program's own name. Never returns.
[[noreturn]] void run_update(int count, const char* const* args);
