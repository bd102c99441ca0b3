// SPDX-License-Identifier: MIT
// The host services the program reaches: files, standard output, storage
// and the process exit. One backend per host implements them.
#pragma once

namespace host {

constexpr int no_file = -1;

// The buffer of a text stream, and so the unit in which files are read and
// written: DOS keeps the 512 bytes of its own runtime, where every call
// costs and a segment is 64 KiB; elsewhere a larger one saves system calls.
#if defined(TOVRIN_HOST_DOS)
constexpr unsigned stream_buffer_size = 512;
#else
constexpr unsigned stream_buffer_size = 64 * 1024;
#endif

// What the old parameter file allows, read when it is opened: whether the
// new one may take its place at all, and the access it grants; and what
// its name stood for then, so that nothing else is deleted in its place.
struct file_rights {
  bool read_only;        // the file is not to be replaced
  unsigned permissions;  // the read, write and execute bits, where kept;
                         // on DOS the attribute bits
  unsigned owner;
  unsigned group;
  unsigned long long device;  // the file, or the link that named it
  unsigned long long node;
  bool named_by_link;
  unsigned long long changed;  // the file's last change of any kind
  unsigned long long size;
#if defined(_WIN32)
  unsigned long long node_high;  // the rest of a 128-bit file ID
  unsigned attributes;           // hidden, system, archive
#endif
};

// The directory a file's name is looked up in, where a host holds one:
// the directory of the parameter file, or the current directory.
constexpr int current_directory = -2;
constexpr int directory_busy = -3;

// The parameter file's directory, held from before the workfile is made
// to the process end, so that every later step on the parameter file
// takes place in that one directory, whatever becomes of the path's
// names. Other runs on files of that directory are waited for, for a
// bounded time: directory_busy when they held it all that time. no_file
// where the directory cannot be opened: the parameter file is then not
// opened either.
int hold_parameter_directory(const char* path);

// An existing file, for reading only. Any kind of file will do: the update
// file may be a pipe, a terminal or a device.
int open_for_reading(const char* path);

// The parameter file, for reading, with its rights. Refused (no_file)
// unless it is an ordinary file: a device or a FIFO is never read.
int open_parameter_file(int directory, const char* path, file_rights& rights);

// Deletes the parameter file, where its name still stands for what it
// stood for when it was opened.
bool delete_parameter_file(int directory, const char* path,
                           const file_rights& rights);

// The parameter file anew, where the old one was deleted: a new file of
// the old one's owner that grants no more than the old one did, before
// anything is written to it.
int create_parameter_file(int directory, const char* path,
                          const file_rights& rights);

// Gives the new parameter file, whole on the disk, the access the old one
// granted, and puts that on the disk too. Where a host makes the file
// without access until then, no later run takes a partial file for one.
// A host that sets it by name (path, as for commit_file) may close the
// file first: the caller's close then has nothing left to do.
bool give_access(int file, int directory, const char* path,
                 const file_rights& rights);

// The workfile, in the current directory, for reading and writing: a new
// file, or an empty ordinary file of the caller's own that no other run
// is using, which is replaced. Refused (no_file) when the name stands for
// anything else (a file that holds text may be the only copy of someone's
// file) or for the parameter or the update file; a file this call made
// and then refused is removed again while it is still its own.
int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path);

// Bytes read (0 at the end of the file), or -1 when the read failed.
int read_bytes(int file, unsigned char* into, unsigned count);

// Bytes written, or -1 when the write failed.
int write_bytes(int file, const unsigned char* from, unsigned count);

bool seek_to_start(int file);

// Asks the host to put what was written, and the entry of the file's name
// in its directory, on the disk itself. Fails, too, where that name no
// longer stands for the file (path's last element in a held directory,
// path itself from the current directory): a copy that cannot be found
// by its name is no copy.
bool commit_file(int file, int directory, const char* path);

// Closing reports nothing: what was written has been committed before.
void close_file(int file);

// Closes the file and deletes its name in the current directory, where the
// name still stands for that file, and puts the deletion on the disk.
// Reports nothing: the run has succeeded by then.
void close_and_delete(int file, const char* name);

// The new parameter file made to share the workfile's blocks on the disk
// (a copy-on-write file system), in place of a copy: refused where the
// file system cannot, with nothing changed; failed where it began.
enum class clone_result { cloned, refused, failed };
clone_result clone_file(int from, int to);

int standard_output();

// A device (a console, a printer, NUL) rather than a file on a disk.
bool is_device(int file);

// Storage of exactly count bytes, or nullptr when none is left.
void* allocate(unsigned count);
void release(void* block);

[[noreturn]] void exit_process(int status);

}  // namespace host
