// SPDX-License-Identifier: MIT
// The host services on Windows, through the Win32 API alone (and ntdll's
// open relative to a folder). Names reach the core as UTF-8 and go back to
// UTF-16 for every call, so that any file name works, whatever the ANSI
// code page. The rooms of this folder:
//
//   windows.h     this map, and what the rooms share
//   records.h     the run's two records: what the open learned about the
//                 old file, and how far the rewrite has come
//   main.cpp      the process entry: the arguments in UTF-8
//   names.cpp     names and identity: UTF-16 paths, file IDs, final paths,
//                 the entry a name stands for in the held folder, opens
//                 relative to that folder
//   security.cpp  rights: SIDs, the old file's owner and DACL read and
//                 given back, the new file's empty DACL, the workfile's
//                 DACL of the caller alone, DOS attributes
//   turn.cpp      the turn: the parameter folder held, and one run at a
//                 time on files of one folder (a named mutex)
//   open.cpp      the parameter file's open: what is refused, and what
//                 the open learns about the old file, its time stamp too
//   marker.cpp    the marker of a rewrite, TEMPSYSP.NEW: looked for at
//                 the open, made before the old file leaves its name,
//                 removed once the new one is whole
//   rewrite.cpp   the rewrite: the delete (renamed aside where it must
//                 be), the new file made, checked at its commit and given
//                 access
//   workfile.cpp  the workfile: made or replaced, and deleted at the end
//   io.cpp        handles, bytes in and out, storage and the exit
//
// Every step on the parameter file takes place in the held folder (see
// host::hold_parameter_directory); the run's other programs under test are
// in tests/windows/.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace windows_host {

// The core speaks of files by small numbers; these are their handles.
int keep_handle(HANDLE handle);
HANDLE handle_of(int file);
// A file this run made under name in its folder, kept with that name,
// which must last as long as the file is open (the old file's record
// does); the name, or nullptr for a file the run did not make.
int keep_made_file(HANDLE handle, const wchar_t* name);
const wchar_t* made_name_of(int file);

// The removal of a file this run made and then refused, of the workfile
// once the run has succeeded, or of the run's marker, or the name given
// back to another program's file that a rename moved in error: where it
// fails, that file stays (under the private name), nothing else is
// changed, and the run's outcome stands either way. Each caller says
// what the next run meets then.
inline void accept_leftover([[maybe_unused]] bool removed) {}

// names.cpp

// A path in UTF-16, in storage its caller owns; to_wide is false when it
// is no UTF-8 (then it names no file at all) or too long for Windows.
constexpr int max_path = 32768;
struct wide_path {
  wchar_t text[max_path];
};
bool to_wide(const char* path, wide_path& into);

// Volume and file ID: the same file under any of its spellings (8.3
// names, ".\", other case, a second hard link). The 128-bit ID where the
// system gives one: the 64-bit index is not unique on ReFS.
struct file_identity {
  unsigned long long volume;
  unsigned long long high;
  unsigned long long low;
};
bool identity_of(HANDLE handle, file_identity& id);
bool same_file(const file_identity& a, const file_identity& b);
bool names_file(const char* path, const file_identity& id);
int last_element(const wchar_t* path);
bool final_path_of(HANDLE file, wide_path& into);
bool is_entry_of(HANDLE file, const file_identity& folder, const wchar_t* name);
bool current_folder(file_identity& id);

using entry_name_text = wchar_t[MAX_PATH];
static_assert(sizeof(entry_name_text) == sizeof(host::old_file::entry_name));
bool read_entry_name(HANDLE entry, entry_name_text& into);
bool entry_path(const char* path, const wchar_t* entry_name, wide_path& into);
bool typed_name_stands_alone(HANDLE folder, const wchar_t* typed,
                             const wchar_t* entry_name);

// Calls each(entry) for every entry of a folder as it is now; false
// where the listing stops early, which then cannot tell. Each listing
// reads the folder through a handle of its own: Wine keeps a handle's
// listing from its first read, a restart showing no entry made since.
FILE_ID_BOTH_DIR_INFO* listing_buffer(unsigned& size);
HANDLE open_for_listing(HANDLE folder);
template <typename Each>
bool for_each_entry(HANDLE folder, Each each) {
  HANDLE fresh = open_for_listing(folder);
  if (fresh == INVALID_HANDLE_VALUE) return false;
  unsigned size = 0;
  FILE_ID_BOTH_DIR_INFO* listing = listing_buffer(size);
  auto* bytes = reinterpret_cast<unsigned char*>(listing);
  auto cls = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(fresh, cls, listing, size)) {
    cls = FileIdBothDirectoryInfo;
    for (unsigned at = 0;;) {
      auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      each(*entry);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  bool whole = GetLastError() == ERROR_NO_MORE_FILES;
  CloseHandle(fresh);
  return whole;
}
// Whether an entry answers to name, by its long or its 8.3 name, without
// case, as Windows looks names up.
bool answers_to(const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* name);
// The one entry of a folder's listing that answers to a name, as listed:
// its 64-bit ID, size and last write; false where none or several do.
struct listed_entry {
  unsigned long long id;
  long long size;
  long long written;
};
bool only_entry_answering(HANDLE folder, const wchar_t* name,
                          listed_entry& into);
bool typed_as_entry(HANDLE folder, const wchar_t* typed,
                    const wchar_t* entry_name);
bool folder_of(const char* path, wide_path& into);
bool is_held_entry(HANDLE file, int directory, const host::old_file& old);
bool still_named(HANDLE file, HANDLE folder, const wchar_t* name);

// A file opened or made by its name in folder, through ntdll, which takes
// a folder handle as the root of a name; INVALID_HANDLE_VALUE where that
// is refused.
struct nt_open {
  ACCESS_MASK access;
  ULONG attributes;
  ULONG share;
  ULONG disposition;
  ULONG options;
};
HANDLE file_in(HANDLE folder, const wchar_t* name, const nt_open& how);

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD share_any = share_all | FILE_SHARE_DELETE;

unsigned long long time_of(const FILETIME& time);
unsigned long long size_of(const BY_HANDLE_FILE_INFORMATION& info);

// security.cpp

using security_descriptor = host::old_file::security_descriptor;
bool owned_by_caller(HANDLE file);
bool read_security(HANDLE file, security_descriptor& into);
bool grants_reading(PSECURITY_DESCRIPTOR descriptor);

// A protected DACL without entries: the new file grants no one anything
// (its owner may still read and change the DACL) until it is whole on the
// disk. The handle that makes it keeps the access it asked for.
struct marked_security {
  SECURITY_DESCRIPTOR descriptor;
  alignas(8) unsigned char acl[sizeof(ACL)];
};
bool make_marked(marked_security& made);
// A protected DACL that grants the caller alone: the workfile holds the
// whole text of a file whose readers are not known when it is made.
struct private_security {
  SECURITY_DESCRIPTOR descriptor;
  alignas(8) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                               SECURITY_MAX_SID_SIZE];
};
bool make_private(private_security& made);
bool give_private(HANDLE file, private_security& made);
bool give_old_security(HANDLE file, const security_descriptor& old);
bool give_folder_inheritance(HANDLE file, const security_descriptor& old);
bool give_attributes(HANDLE file, DWORD attributes);

// workfile.cpp

// The handle of the run's workfile, or nullptr before it is made.
HANDLE workfile_handle();

// turn.cpp

bool wait_for_turn(const file_identity& folder);
void release_turn();

// rewrite.cpp

bool mark_for_deletion(HANDLE file);
bool delete_at_once(HANDLE file);

// marker.cpp

// Whether the folder holds an entry called TEMPSYSP.NEW, in any case:
// unknown where its listing cannot be read.
enum class marker_state { absent, present, unknown };
marker_state rewrite_marker_in(HANDLE folder);
// Makes the marker in the folder and puts it on the disk, its handle
// kept in progress; false, nothing made, where it cannot be made or
// stands already.
bool make_rewrite_marker(HANDLE folder, host::rewrite_progress& progress);
// Removes the marker this run made, where it made one.
void remove_rewrite_marker(host::rewrite_progress& progress);

}  // namespace windows_host
