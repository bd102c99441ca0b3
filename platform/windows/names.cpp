// SPDX-License-Identifier: MIT
// Names and identity: paths in UTF-16, file IDs, the final path of an
// open file, and the entry a name stands for in the held folder.
#include <winternl.h>

#include "platform/windows/windows.h"

namespace windows_host {

bool to_wide(const char* path, wide_path& into) {
  if (path == nullptr) return false;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, into.text,
                             max_path) != 0;
}

namespace {

unsigned long long bytes_at(const unsigned char* bytes) {
  unsigned long long value = 0;
  for (int n = 7; n >= 0; --n) value = value << 8 | bytes[n];
  return value;
}

// FILE_ID_INFO (Windows 8 and later), which the headers name for those
// systems only.
constexpr auto file_id_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct file_id_information {
  ULONGLONG volume;
  unsigned char id[16];
};

bool same_name(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, FALSE) == CSTR_EQUAL;
}

bool same_name_without_case(const wchar_t* a, int a_length, const wchar_t* b) {
  return CompareStringOrdinal(a, a_length, b, -1, TRUE) == CSTR_EQUAL;
}

// The identity of what path names, opened with access alone (a folder
// too); false where it cannot be opened or told.
bool identity_at(const wchar_t* path, DWORD access, file_identity& id) {
  HANDLE opened = CreateFileW(path, access, share_any, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  bool known = identity_of(opened, id);
  CloseHandle(opened);
  return known;
}

}  // namespace

bool identity_of(HANDLE handle, file_identity& id) {
  file_id_information info;
  if (GetFileInformationByHandleEx(handle, file_id_info, &info, sizeof info)) {
    id = {info.volume, bytes_at(info.id + 8), bytes_at(info.id)};
    if (id.high != 0 || id.low != 0) return true;
  }
  // Windows 7, and file systems without such IDs.
  BY_HANDLE_FILE_INFORMATION got;
  if (!GetFileInformationByHandle(handle, &got)) return false;
  id = {got.dwVolumeSerialNumber, 0,
        static_cast<unsigned long long>(got.nFileIndexHigh) << 32 |
            got.nFileIndexLow};
  return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
  return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

bool names_file(const char* path, const file_identity& id) {
  wide_path name;
  if (!to_wide(path, name)) return false;
  file_identity other;
  if (!identity_at(name.text, 0, other)) return false;
  return same_file(other, id);
}

// Where a path's last element starts: after its last \ or /, or after
// the drive of "C:name".
int last_element(const wchar_t* path) {
  int start = 0;
  for (int n = 0; path[n] != 0; ++n) {
    if (path[n] == L'\\' || path[n] == L'/' || (n == 1 && path[n] == L':')) {
      start = n + 1;
    }
  }
  return start;
}

// The path by which the system knows an open file now, links resolved:
// normalized where the file system can, as opened otherwise.
bool final_path_of(HANDLE file, wide_path& into) {
  constexpr DWORD forms[] = {FILE_NAME_NORMALIZED, FILE_NAME_OPENED};
  for (DWORD form : forms) {
    DWORD length = GetFinalPathNameByHandleW(file, into.text, max_path, form);
    if (length != 0 && length < max_path) return true;
  }
  return false;
}

// Whether an open file is the entry called name, in its own case, of the
// folder known as folder: its final path is asked, and that path's folder
// opened and compared. Wine opens a Unix symbolic link as its target
// whatever the flags say, so that a rename or a delete through the handle
// would reach the target; the final path then names the target.
bool is_entry_of(HANDLE file, const file_identity& folder,
                 const wchar_t* name) {
  wide_path final;
  if (!final_path_of(file, final)) return false;
  int at = last_element(final.text);
  if (at < 2) return false;
  if (!same_name(final.text + at, name)) return false;
  // A drive's root keeps its separator: "\\?\C:\".
  final.text[final.text[at - 2] == L':' ? at : at - 1] = 0;
  // The folder of the handle's own final path, opened and compared with
  // the held folder's identity.
  file_identity found;
  if (!identity_at(final.text, FILE_READ_ATTRIBUTES, found)) return false;
  return same_file(found, folder);
}

bool current_folder(file_identity& id) {
  return identity_at(L".", FILE_READ_ATTRIBUTES, id);
}

// The name the folder's entry holds for the parameter file, read from the
// open entry itself (see host::old_file).
bool read_entry_name(HANDLE entry, entry_name_text& into) {
  wide_path final;
  if (!final_path_of(entry, final)) return false;
  const wchar_t* last = final.text + last_element(final.text);
  for (int n = 0; n < MAX_PATH; ++n) {
    into[n] = last[n];
    if (last[n] == 0) return n != 0;
  }
  return false;
}

// The parameter file's path with the entry's name as its last element.
bool entry_path(const char* path, const wchar_t* entry_name, wide_path& into) {
  if (entry_name[0] == 0) return false;
  if (!to_wide(path, into)) return false;
  int at = last_element(into.text);
  for (int n = 0;; ++n, ++at) {
    if (at >= max_path) return false;
    into.text[at] = entry_name[n];
    if (entry_name[n] == 0) return true;
  }
}

// The folder itself, opened anew through the handle held: an empty name
// relative to a folder names that folder.
HANDLE open_for_listing(HANDLE folder) {
  UNICODE_STRING none = {0, 0, nullptr};
  OBJECT_ATTRIBUTES where;
  InitializeObjectAttributes(&where, &none, 0, folder, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE opened = nullptr;
  NTSTATUS done = NtCreateFile(
      &opened, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &where,
      &status, nullptr, 0, share_any, FILE_OPEN,
      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return NT_SUCCESS(done) ? opened : INVALID_HANDLE_VALUE;
}

FILE_ID_BOTH_DIR_INFO* listing_buffer(unsigned& size) {
  alignas(8) static unsigned char listing[64 * 1024];
  size = sizeof listing;
  return reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(listing);
}

namespace {

bool same_entry_name(const wchar_t* name, DWORD bytes, const wchar_t* other) {
  int length = static_cast<int>(bytes / sizeof(wchar_t));
  return CompareStringOrdinal(name, length, other, -1, FALSE) == CSTR_EQUAL;
}

bool same_entry_name_without_case(const wchar_t* name, DWORD bytes,
                                  const wchar_t* other) {
  int length = static_cast<int>(bytes / sizeof(wchar_t));
  return same_name_without_case(name, length, other);
}

}  // namespace

bool answers_to(const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* name) {
  if (same_entry_name_without_case(entry.FileName, entry.FileNameLength,
                                   name)) {
    return true;
  }
  return entry.ShortNameLength > 0 &&
         same_entry_name_without_case(entry.ShortName, entry.ShortNameLength,
                                      name);
}

bool only_entry_answering(HANDLE folder, const wchar_t* name,
                          listed_entry& into) {
  int answering = 0;
  bool listed = for_each_entry(folder, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
    if (!answers_to(entry, name)) return;
    ++answering;
    into = {static_cast<unsigned long long>(entry.FileId.QuadPart),
            entry.EndOfFile.QuadPart, entry.LastWriteTime.QuadPart};
  });
  return listed && answering == 1;
}

// Whether the name typed stands for the entry read from the handle and
// for nothing else, as the held folder's listing shows: exactly one entry
// answers to it, by its long or its 8.3 name without case, that entry's
// long name is the one read, and no other entry has that name in another
// case (a case-sensitive folder). Wine opens a link as its target and
// looks names up without case where the exact one is missing, so that the
// old file could otherwise be deleted in the place of another, or not be
// put back under its name, nor the new one be made under it.
bool typed_name_stands_alone(HANDLE folder, const wchar_t* typed,
                             const wchar_t* entry_name) {
  int answering = 0;
  int alike = 0;
  bool answered_by_entry = false;
  bool listed = for_each_entry(folder, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
    bool answers = answers_to(entry, typed);
    bool is_entry =
        same_entry_name(entry.FileName, entry.FileNameLength, entry_name);
    if (answers) ++answering;
    if (answers && is_entry) answered_by_entry = true;
    if (same_entry_name_without_case(entry.FileName, entry.FileNameLength,
                                     entry_name)) {
      ++alike;
    }
  });
  return listed && answering == 1 && answered_by_entry && alike == 1;
}

// Whether the name typed is the entry's own, but for case, or its 8.3
// name: Windows changes some names it is given (trailing dots and spaces
// go), and a name that opened the file under another spelling than these
// is not one the run can be sure of at every later step.
bool typed_as_entry(HANDLE folder, const wchar_t* typed,
                    const wchar_t* entry_name) {
  if (same_name_without_case(typed, -1, entry_name)) return true;
  bool short_name = false;
  bool listed = for_each_entry(folder, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
    if (entry.ShortNameLength == 0) return;
    if (!same_entry_name(entry.FileName, entry.FileNameLength, entry_name)) {
      return;
    }
    if (same_entry_name_without_case(entry.ShortName, entry.ShortNameLength,
                                     typed)) {
      short_name = true;
    }
  });
  return listed && short_name;
}

// The folder a path names its file in, in a form CreateFileW opens: the
// path up to its last element, with "." for that element ("C:." for the
// current folder of a drive). A verbatim "\\?\" path resolves no ".", so
// it loses its last separator instead, but for a drive's root.
bool folder_of(const char* path, wide_path& into) {
  if (!to_wide(path, into)) return false;
  int end = last_element(into.text);
  const wchar_t* text = into.text;
  bool verbatim = text[0] == L'\\' && text[1] == L'\\' && text[2] == L'?' &&
                  text[3] == L'\\';
  if (verbatim && end > 1 && text[end - 2] != L':') {
    into.text[end - 1] = 0;
    return true;
  }
  if (verbatim) {
    into.text[end] = 0;
    return true;
  }
  if (end + 1 >= max_path) return false;
  into.text[end] = L'.';
  into.text[end + 1] = 0;
  return true;
}

// Whether an open file is the held folder's entry of the name the old
// file's entry held: the folder every step on the parameter file is to
// take place in, known by the identity of the handle the caller holds.
bool is_held_entry(HANDLE file, int directory, const host::old_file& old) {
  HANDLE held = handle_of(directory);
  if (held == nullptr) return false;
  file_identity folder;
  if (!identity_of(held, folder)) return false;
  return is_entry_of(file, folder, old.entry_name);
}

HANDLE file_in(HANDLE folder, const wchar_t* name, const nt_open& how) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  OBJECT_ATTRIBUTES where;
  InitializeObjectAttributes(&where, &text, 0, folder, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE opened = nullptr;
  NTSTATUS done = NtCreateFile(&opened, how.access, &where, &status, nullptr,
                               how.attributes, how.share, how.disposition,
                               how.options, nullptr, 0);
  return NT_SUCCESS(done) ? opened : INVALID_HANDLE_VALUE;
}

namespace {

// The entry called name in folder (a handle, nullptr for the current
// folder), opened afresh for its attributes, a link or other reparse
// point opened as itself: what the name stands for now, whatever a handle
// of the file says its name is.
HANDLE open_entry_in(HANDLE folder, const wchar_t* name) {
  return file_in(folder, name,
                 {FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, share_any, FILE_OPEN,
                  FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT});
}

// Whether the folder's listing shows the file under no more names than
// its links: Wine opens a Unix symbolic link as its target whatever the
// flags say, and lists it with the target's ID, so that a link put in
// the file's place beside it shows only as one name too many. (A 128-bit
// ID is not in the listing, whose IDs are of 64 bits.)
bool no_link_beside(HANDLE folder, const file_identity& file, DWORD links) {
  if (file.high != 0) return true;
  DWORD names = 0;
  bool listed = for_each_entry(folder, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
    if (static_cast<unsigned long long>(entry.FileId.QuadPart) == file.low) {
      ++names;
    }
  });
  return listed && names <= links;
}

// Whether the one entry of folder's listing that answers to name carries
// the file's ID: the name looked up where it cannot be opened, even for
// its attributes, as under Wine, which opens the Unix file, for a caller
// other than root, a new file of mode 000. (A 128-bit ID is not in the
// listing, whose IDs are of 64 bits.)
bool listed_as(HANDLE folder, const wchar_t* name, const file_identity& own) {
  if (own.high != 0) return false;
  listed_entry entry;
  if (!only_entry_answering(folder, name, entry)) return false;
  return entry.id == own.low;
}

// Whether name in folder stands for the file now, looked up afresh: opened
// as itself, or by the listing where it cannot be opened.
bool names_now(HANDLE folder, const wchar_t* name, const file_identity& own) {
  HANDLE entry = open_entry_in(folder, name);
  if (entry == INVALID_HANDLE_VALUE) return listed_as(folder, name, own);
  file_identity named;
  bool known = identity_of(entry, named);
  CloseHandle(entry);
  return known && same_file(named, own);
}

}  // namespace

// Whether an open file still has a name, no delete pending, and is the
// file its name in folder stands for now, looked up afresh: the name a
// handle reports is the one it was opened by (Wine keeps it after a
// rename or a delete made beside it), so it proves nothing.
bool still_named(HANDLE file, HANDLE folder, const wchar_t* name) {
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                    sizeof standard)) {
    return false;
  }
  if (standard.NumberOfLinks == 0 || standard.DeletePending) return false;
  file_identity own;
  if (!identity_of(file, own)) return false;
  if (!names_now(folder, name, own)) return false;
  return no_link_beside(folder, own, standard.NumberOfLinks);
}

unsigned long long time_of(const FILETIME& time) {
  return static_cast<unsigned long long>(time.dwHighDateTime) << 32 |
         time.dwLowDateTime;
}

unsigned long long size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<unsigned long long>(info.nFileSizeHigh) << 32 |
         info.nFileSizeLow;
}

}  // namespace windows_host
