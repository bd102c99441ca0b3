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

#if defined(TOVRIN_HOST_POSIX)
// What the POSIX backend learns besides, kept only in its own build so
// that the other programs do not carry it.
struct posix_rights {
  unsigned long long modified;  // the file's last write, to the nanosecond
  // The access the caller had to the old file (4 read, 2 write, 1
  // execute), where the system told it.
  bool caller_access_known;
  unsigned caller_access;
  // The old file's access ACL, as the raw attribute: the old file is gone
  // by the time the new one exists.
  enum class acl { none, held, unknown } acl_state;
  unsigned acl_length;
  unsigned char acl_bytes[4096];  // real ACLs take a few hundred bytes
  // What the new file was given when it was made.
  bool owner_kept;
  bool group_kept;
  // The marker of the rewrite this run made in the directory, where it
  // made one: only that one is ever removed.
  bool marker_made;
  unsigned long long marker_device;
  unsigned long long marker_node;
};
#endif

#if defined(_WIN32)
// What the Windows backend learns besides, kept only in its own build.
struct windows_rights {
  unsigned long long node_high;  // the rest of a 128-bit file ID
  unsigned attributes;           // hidden, system, archive
  // The name the folder's entry holds for the file, read from the open
  // entry itself: its long name, in its own case, at most MAX_PATH
  // characters. The new file is made under it, never under the spelling
  // typed (an 8.3 name, another case).
  wchar_t entry_name[260];
  // The old file's owner and DACL, as a self-relative security
  // descriptor read while it was open: the old file is gone by the time
  // the new one exists. An ACL takes at most 64 KiB.
  struct security_descriptor {
    alignas(8) unsigned char bytes[64 * 1024 + 1024];
  } security;
  // The old text was renamed to a private name and could neither be
  // deleted nor given its name back: no new file is made.
  bool left_aside;
};
#endif

// What a host learns about the old parameter file when it opens it, and
// about the new one when it makes it, held by the run: whether the new
// one may take its place at all, and the access it grants; and what its
// name stood for then, so that nothing else is deleted in its place. Each
// field says which hosts fill it; the others leave it zero.
struct file_rights {
  bool read_only;              // every host: the file is not to be replaced
  unsigned permissions;        // POSIX: the read, write and execute bits;
                               // DOS: the attribute bits
  unsigned owner;              // POSIX
  unsigned group;              // POSIX
  unsigned long long device;   // POSIX, Windows: the file, or the link
  unsigned long long node;     // POSIX, Windows   that named it
  bool named_by_link;          // POSIX, Windows
  unsigned long long changed;  // POSIX, Windows: the last change (Windows:
                               // the last write)
  unsigned long long size;     // POSIX, Windows
#if defined(_WIN32)
  windows_rights windows;
#endif
#if defined(TOVRIN_HOST_POSIX)
  posix_rights posix;
#endif
};

// The directory a file's name is looked up in, where a host holds one:
// the directory of the parameter file, or the current directory.
constexpr int current_directory = -2;
constexpr int directory_busy = -3;

// The parameter file's directory. Every host: a value that the other
// calls take, or no_file where the parameter file cannot be reached (it
// is then not opened either). POSIX and Windows: the directory itself,
// held from before the workfile is made to the process end, so that
// every later step on the parameter file takes place in that one
// directory, whatever becomes of the path's names; other runs on files of
// that directory are waited for, for a bounded time: directory_busy when
// they held it all that time.
int hold_parameter_directory(const char* path);

// An existing file, for reading only. Any kind of file will do: the update
// file may be a pipe, a terminal or a device.
int open_for_reading(const char* path);

// The parameter file, for reading, with its rights. Every host: refused
// (no_file) unless it is a file on a disk (a device is never read).
// POSIX adds: refused unless it is an ordinary file that grants some
// access (a file of mode 000 is one a run left partial), and where it is
// the file open as workfile, however its path reaches it; refused, too,
// while the marker of a rewrite (TEMPSYSP.NEW, any entry of that name)
// stands in the directory, or where that cannot be looked at: a file
// system that keeps no modes shows a partial file as readable. Where its
// last change is so recent that a later one could carry the same time
// stamp, opened only once that can no longer be, so that any later edit
// shows.
int open_parameter_file(int directory, const char* path, int workfile,
                        file_rights& rights);

// Deletes the parameter file; false where that is refused. DOS deletes the path
// as it stands (one program at a time). Windows and POSIX delete only where the
// name still stands for what it stood for when the file was opened. POSIX adds:
// and where the file is unchanged since it was read; the file first leaves its
// name for a private one, and is deleted only if that is the file that was
// read, else given its name back where the name is still free (or left under
// the private name where it is not). Before the file leaves its name, the
// marker of the rewrite is made in the directory and put on the disk (refused
// where it cannot be, or stands already); it is removed again where the file is
// back under its name, and recorded in rights. Windows: a file that cannot be
// deleted at once leaves its name for a private one first; where it can then
// neither be deleted nor be given its name back, that is recorded in rights,
// and the call counts as done: the name is free, but no new file is made.
bool delete_parameter_file(int directory, const char* path,
                           file_rights& rights);

// The parameter file anew, where the old one was deleted: a new file only,
// nothing that appeared under the name meanwhile. POSIX adds: of the old
// one's owner and group where the process may give them (what it kept is
// recorded in rights), granting no access at all until give_access.
int create_parameter_file(int directory, const char* path, file_rights& rights);

// Gives the new parameter file, whole on the disk, the access the old one
// granted, and puts that on the disk too. Every host: never more access than
// the old file granted; since the file had no access until then (DOS: the
// hidden and system mark), no later run takes a partial file for one. POSIX:
// where the owner or group could not be kept, the bits and ACL entries of what
// changed hands are limited (see posix.cpp); then the marker of the rewrite,
// where it is still the one this run made, is removed and that put on the disk
// (a marker that stays fails nothing: it only refuses later runs). Windows:
// refused, nothing given, where the file is no longer the entry of the old
// file's name in its directory (the check commit_file makes on POSIX, made
// here, where what the open learned is at hand). A host that sets it by name
// (path, as for commit_file) may close the file first: the caller's close then
// has nothing left to do.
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
// in its directory, on the disk itself. POSIX adds: fails, too, where that
// name no longer stands for the file (path's last element in a held
// directory, path itself from the current directory): a copy that cannot
// be found by its name is no copy.
bool commit_file(int file, int directory, const char* path);

// Closing reports nothing: what was written has been committed before.
void close_file(int file);

// Closes the file and deletes its name in the current directory.
// Reports nothing: the run has succeeded by then. DOS closes first and
// deletes the name (deleting an open file can damage a FAT disk); Windows
// deletes through the file's own handle; POSIX deletes the name where it
// still stands for that file, its lock held until then, and puts the
// deletion on the disk.
void close_and_delete(int file, const char* name);

// The new parameter file made to share the workfile's blocks on the disk
// (a copy-on-write file system), in place of a copy: refused where the
// file system cannot, with nothing changed; failed where it began.
enum class clone_result { cloned, refused, failed };
clone_result clone_file(int from, int to);

int standard_output();

// A device (a console, a printer, NUL) rather than a file on a disk.
bool is_device(int file);

// Storage of exactly count bytes, or nullptr when none is left. Every host
// cuts it from a larger store (DOS: the memory above the program; POSIX and
// Windows: blocks of the heap, see piece_store.h), as the pieces are small
// and few. A released piece's room may not be used again before every piece
// is released.
void* allocate(unsigned count);
void release(void* block);

[[noreturn]] void exit_process(int status);

}  // namespace host
