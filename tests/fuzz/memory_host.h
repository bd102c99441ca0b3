// SPDX-License-Identifier: MIT
// An in-memory host for running the whole program inside one process:
// files are byte strings by name, and the process exit returns to the
// caller of run_in_memory.
#pragma once

#include <map>
#include <string>

struct memory_run {
  int status;
  std::string output;  // standard output
};

// The files before the run; after it, the files the run left.
memory_run run_in_memory(std::map<std::string, std::string>& files,
                         const char* parameter, const char* updates);
