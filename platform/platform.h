// The host services the program reaches: files, standard output, storage
// and the process exit. One backend per host implements them.
#pragma once

namespace host {

constexpr int no_file = -1;

// An existing file, for reading only.
int open_for_reading(const char* path);

// A new file, or an existing one truncated to zero length, for writing.
int create_for_writing(const char* path);

// The workfile: created or truncated for reading and writing. Refused
// (no_file) when the name is not an ordinary file of its own, or when it
// is the same file as either guarded path; nothing is truncated then.
int create_workfile(const char* path, const char* guard_a, const char* guard_b);

// Bytes read (0 at the end of the file), or -1 when the read failed.
int read_bytes(int file, unsigned char* into, unsigned count);

// Bytes written, or -1 when the write failed.
int write_bytes(int file, const unsigned char* from, unsigned count);

bool seek_to_start(int file);

// Asks the host to put what was written on the disk itself.
bool commit_file(int file);

bool close_file(int file);
bool delete_file(const char* path);

int standard_output();
bool is_console(int file);

// Storage of exactly count bytes, or nullptr when none is left.
void* allocate(unsigned count);
void release(void* block);

[[noreturn]] void exit_process(int status);

}  // namespace host
