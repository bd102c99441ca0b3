// SPDX-License-Identifier: MIT
#include "memory_host.h"

#include <setjmp.h>
#include <stdlib.h>

#include <vector>

#include "platform/platform.h"
#include "run/run.h"

namespace {

struct open_file {
  std::string name;
  // Each handle keeps its own position, so two handles on one file move independently.
  size_t position;
  bool output;  // standard output
};

// The caller's own map, not a copy: what the run writes or erases is what the caller sees
// afterwards.
std::map<std::string, std::string>* files;
// A handle is an index into this vector. Entries stay until the next run starts, so no number is
// reused within a run.
std::vector<open_file> handles;
std::string output;
jmp_buf exit_point;

int new_handle(const std::string& name, bool is_output) {
  handles.push_back({name, 0, is_output});
  return static_cast<int>(handles.size() - 1);
}

}  // namespace

namespace host {

int hold_parameter_directory(const char*) { return 0; }

int open_for_reading(const char* path) {
  if (files->count(path) == 0) return no_file;
  return new_handle(path, false);
}

int open_parameter_file(int, const char* path, int, old_file& old) {
  old = {};
  return open_for_reading(path);
}

// An existing file is emptied; a missing one is created by the map's operator[].
int create_for_writing(const char* path) {
  (*files)[path].clear();
  return new_handle(path, false);
}

bool delete_parameter_file(int, const char* path, const old_file&,
                           rewrite_progress&) {
  return files->erase(path) == 1;
}

bool give_access(int, int, const char*, const old_file&, rewrite_progress&) {
  return true;
}

int create_parameter_file(int, const char* path, const old_file&,
                          rewrite_progress&) {
  return create_for_writing(path);
}

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  std::string name = path;
  // Paths are compared as spelled.
  if (name == parameter_path || name == update_path) return no_file;
  auto old = files->find(name);
  // An empty leftover is taken over, but one that holds bytes is refused and left as it was.
  if (old != files->end() && !old->second.empty()) return no_file;
  return create_for_writing(path);
}

int read_bytes(int file, unsigned char* into, unsigned count) {
  open_file& f = handles.at(file);
  const std::string& data = files->at(f.name);
  // At the end of the data n is 0. With 10 bytes, position 8 and a count of 16, n is 2.
  size_t n = std::min<size_t>(count, data.size() - f.position);
  data.copy(reinterpret_cast<char*>(into), n, f.position);
  f.position += n;
  return static_cast<int>(n);
}

int write_bytes(int file, const unsigned char* from, unsigned count) {
  open_file& f = handles.at(file);
  std::string bytes(reinterpret_cast<const char*>(from), count);
  if (f.output) {
    output += bytes;
  } else {
    std::string& data = files->at(f.name);
    // Overwrites in place and grows the string past its end: 5 bytes at position 4 of a 6-byte
    // file leave 9.
    data.replace(f.position, count, bytes);
    f.position += count;
  }
  return static_cast<int>(count);
}

bool seek_to_start(int file) {
  handles.at(file).position = 0;
  return true;
}

bool commit_file(int, int, const char*, rewrite_progress&) { return true; }
void close_file(int) {}

void close_and_delete(int, const char* name, const rewrite_progress&) {
  files->erase(name);
}

clone_result clone_file(int, int) { return clone_result::refused; }

// Needs no entry in the map, as write_bytes tests the output flag before it looks up a name.
int standard_output() { return new_handle("", true); }
bool is_device(int) { return false; }

// Copies left over from one run are released by the next run's load.
void* allocate(unsigned count) { return malloc(count); }

void release(void* block) { free(block); }

// longjmp turns a value of 0 into 1, so the status travels one higher: 0 arrives as 1, and 1 as 2.
void exit_process(int status) { longjmp(exit_point, status + 1); }

}  // namespace host

memory_run run_in_memory(std::map<std::string, std::string>& the_files,
                         const char* parameter, const char* updates) {
  files = &the_files;
  handles.clear();
  output.clear();
  const char* args[] = {parameter, updates};
  // Returns 0 when first called, which starts the run, and again with a nonzero value from
  // exit_process.
  int status = setjmp(exit_point);
  if (status == 0) run_update(2, args);
  // Takes the added one off again; a run_update that returned without exiting would give -1.
  return {status - 1, output};
}
