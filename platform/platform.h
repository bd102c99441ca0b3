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

#if !defined(TOVRIN_HOST_DOS) && !defined(_WIN32)
#define TOVRIN_HOST_POSIX 1
#endif

}  // namespace host

// The run's state on the parameter file, in two records of each host's own
// (only what that host needs is in its program):
//   host::old_file: what the open learns about the old parameter file
//     (what its name stood for, its rights), written once by
//     open_parameter_file and read-only for the rest of the run. Every
//     host's has `replacement_refused`: the file is not to be replaced.
//   host::rewrite_progress: how far the rewrite has come (a marker made,
//     the old file left aside, the owner kept), started empty by the run
//     and changed only by the steps that take it.
#if defined(TOVRIN_HOST_DOS)
#include "platform/dos/records.h"
#elif defined(_WIN32)
#include "platform/windows/records.h"
#else
#include "platform/posix/records.h"
#endif

namespace host {

// The directory a file's name is looked up in, where a host holds one:
// the directory of the parameter file, or the current directory.
constexpr int current_directory = -2;
constexpr int directory_busy = -3;

// The parameter file's directory: a value that the other calls take, or
// no_file where the parameter file cannot be reached (it is then not
// opened either). Where a host holds the directory itself, it is held from
// before the workfile is made to the process end, so that every later step
// on the parameter file takes place in that one directory, whatever
// becomes of the path's names; other runs on files of that directory are
// waited for, for a bounded time: directory_busy when they held it all
// that time.
int hold_parameter_directory(const char* path);

// An existing file, for reading only. Any kind of file will do: the update
// file may be a pipe, a terminal or a device.
int open_for_reading(const char* path);

// The parameter file, for reading; what the open learns is written into
// old, once. Refused (no_file) unless it is a file on a disk that grants
// some reading (a device is never read; a file a run left partial grants
// none), that is not the workfile, and while no marker of a rewrite
// stands in its directory (a run there is rewriting a file, or died doing
// so). Opened only once a later edit would show in what old holds.
int open_parameter_file(int directory, const char* path, int workfile,
                        old_file& old);

// Deletes the parameter file; false where that is refused, the file as it
// was. Only where the name still stands for what it stood for at the open,
// and the file is unchanged since it was read: an edit made meanwhile is
// not deleted with it. Before the file leaves its name, the marker of the
// rewrite is made in its directory (refused where it cannot be, or stands
// already), and where the file gets its name back it is removed again: the
// steps taken are recorded in progress. A host that cannot give a file
// left under a private name its name back records that, and the call
// counts as done: the name is free, but no new file is made.
bool delete_parameter_file(int directory, const char* path, const old_file& old,
                           rewrite_progress& progress);

// The parameter file anew, where the old one was deleted: a new file only,
// nothing that appeared under the name meanwhile. Where the host keeps
// rights, it grants no one reading until give_access, beside the marker
// that tells every run the file is partial; of the old one's owner where
// the host keeps owners and may give them (what it kept is recorded in
// progress).
int create_parameter_file(int directory, const char* path, const old_file& old,
                          rewrite_progress& progress);

// Puts the new parameter file, its text written out, on the disk under
// its name (as commit_file does, and failing where that name no longer
// stands for it), and gives it the access the old one granted, never
// more, on the disk too, in the order the host needs: the marker of the
// rewrite, durable until then, marks a file that crashes between the two.
// Then that marker, where it is still the one this run made, is removed
// (a marker that stays fails nothing: it only refuses later runs). A host
// that sets the access by name (path) may close the file first: the
// caller's close then has nothing left to do.
bool give_access(int file, int directory, const char* path, const old_file& old,
                 rewrite_progress& progress);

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

// Asks the host to put what was written on the disk itself, and the entry
// of the file's name in its directory (path's last element in a held
// directory, path itself from the current one) with it, or, for the
// workfile, at the latest before the parameter file leaves its name (a
// host may leave that to the sync that makes the marker durable, and
// records so in progress); fails, too, where that name no longer stands
// for the file: a copy that cannot be found by its name is no copy.
bool commit_file(int file, int directory, const char* path,
                 rewrite_progress& progress);

// Closing reports nothing: what was written has been committed before.
void close_file(int file);

// Closes the file and deletes its name in the current directory, where
// the name still stands for that file, and puts the deletion on the disk,
// with whatever progress records as left to that last sync. Reports
// nothing: the run has succeeded by then.
void close_and_delete(int file, const char* name,
                      const rewrite_progress& progress);

// The new parameter file made to share the workfile's blocks on the disk
// (a copy-on-write file system), in place of a copy: refused where the
// file system cannot, with nothing changed; failed where it began.
enum class clone_result { cloned, refused, failed };
clone_result clone_file(int from, int to);

int standard_output();

// A device (a console, a printer, NUL) rather than a file on a disk.
bool is_device(int file);

// Storage of exactly count bytes, or nullptr when none is left, cut from
// a larger store of the host's, as the pieces are small and few. A
// released piece's room may not be used again before every piece is
// released.
void* allocate(unsigned count);
void release(void* block);

[[noreturn]] void exit_process(int status);

}  // namespace host
