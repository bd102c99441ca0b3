// SPDX-License-Identifier: MIT
// What the DOS entry point asks of the DOS backend before and instead of a
// run: the backend made ready from the state the start-up code leaves, the
// command tail's arguments, and an end that touches none of its data.
#pragma once

namespace dos {

// Reads the DOS version and sets the storage for the updates between the
// program's data and the stack reserve below stack_top. False where not
// even one update of the largest size fits there.
bool start_host(unsigned stack_top);

// The arguments of the command tail: how many there are, and in args as
// many of them as a run needs to tell that count.
int command_arguments(const char* const*& args);

// Writes bytes to standard output, and ends the process with status at
// once: for the start-up path, where the program's data may not even be
// read.
void write_early(const unsigned char* bytes, unsigned count);
[[noreturn]] void terminate_early(int status);

}  // namespace dos
