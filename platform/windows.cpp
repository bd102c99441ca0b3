// SPDX-License-Identifier: MIT
// The host services on Windows, through the Win32 API alone. Names reach
// the core as UTF-8 and go back to UTF-16 for every call, so that any file
// name works, whatever the ANSI code page.
#include <windows.h>

#include "platform/platform.h"

namespace {

// The core speaks of files by small numbers; these are their handles.
constexpr int max_handles = 16;
HANDLE handles[max_handles];

int keep_handle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return host::no_file;
  for (int n = 0; n < max_handles; ++n) {
    if (handles[n] == nullptr) {
      handles[n] = handle;
      return n;
    }
  }
  CloseHandle(handle);
  return host::no_file;
}

HANDLE handle_of(int file) {
  return file >= 0 && file < max_handles ? handles[file] : nullptr;
}

// A path in UTF-16, in storage its caller owns; false when it is no UTF-8
// (then it names no file at all) or too long for Windows.
constexpr int max_path = 32768;
struct wide_path {
  wchar_t text[max_path];
};

bool to_wide(const char* path, wide_path& into) {
  return path != nullptr &&
         MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, into.text,
                             max_path) != 0;
}

// Volume and file index: the same file under any of its spellings (8.3
// names, ".\", other case, a second hard link).
struct file_identity {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
};

bool identity_of(HANDLE handle, file_identity& id,
                 BY_HANDLE_FILE_INFORMATION* info = nullptr) {
  BY_HANDLE_FILE_INFORMATION got;
  if (!GetFileInformationByHandle(handle, &got)) return false;
  id = {got.dwVolumeSerialNumber, got.nFileIndexHigh, got.nFileIndexLow};
  if (info != nullptr) *info = got;
  return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
  return a.volume == b.volume && a.index_high == b.index_high &&
         a.index_low == b.index_low;
}

bool names_file(const char* path, const file_identity& id) {
  wide_path name;
  if (!to_wide(path, name)) return false;
  HANDLE named = CreateFileW(
      name.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  file_identity other;
  bool same = identity_of(named, other) && same_file(other, id);
  CloseHandle(named);
  return same;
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

// The name the folder's entry holds for the parameter file, read while it
// is open: its long name, in its own case. The new file is made under it,
// never under the spelling typed (an 8.3 name, another case).
wchar_t entry_name[MAX_PATH];

// The parameter file's path with the entry's name as its last element.
bool entry_path(const char* path, wide_path& into) {
  if (entry_name[0] == 0 || !to_wide(path, into)) return false;
  int at = last_element(into.text);
  for (int n = 0;; ++n, ++at) {
    if (at >= max_path) return false;
    into.text[at] = entry_name[n];
    if (entry_name[n] == 0) return true;
  }
}

bool read_entry_name(const wchar_t* path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  for (int n = 0; n < MAX_PATH; ++n) entry_name[n] = found.cFileName[n];
  entry_name[MAX_PATH - 1] = 0;
  return entry_name[0] != 0;
}

// The delete mark of a file open for DELETE: the file goes when its last
// handle is closed, its name staying until then.
bool mark_for_deletion(HANDLE file, bool doomed) {
  FILE_DISPOSITION_INFO mark = {static_cast<BOOLEAN>(doomed)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &mark,
                                    sizeof mark) != 0;
}

// Deletion with POSIX semantics, where the system offers it (Windows 10
// 1607 and later, on NTFS): the name goes at once, though other programs
// still hold the file open. The headers name it for those systems only.
constexpr auto file_disposition_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;

bool delete_at_once(HANDLE file) {
  DWORD flags = disposition_delete | disposition_posix_semantics;
  return SetFileInformationByHandle(file, file_disposition_info_ex, &flags,
                                    sizeof flags) != 0;
}

// Renames the open file within its folder; an existing name is not
// replaced.
bool rename_through(HANDLE file, const wchar_t* name) {
  constexpr unsigned name_at = __builtin_offsetof(FILE_RENAME_INFO, FileName);
  alignas(FILE_RENAME_INFO) unsigned char request[name_at + MAX_PATH * 2];
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(request);
  auto* to = reinterpret_cast<wchar_t*>(request + name_at);
  DWORD length = 0;
  for (; name[length] != 0; ++length) {
    if (length + 1 >= MAX_PATH) return false;
    to[length] = name[length];
  }
  to[length] = 0;
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = length * sizeof(wchar_t);
  return SetFileInformationByHandle(file, FileRenameInfo, request,
                                    sizeof request) != 0;
}

// Renames the open file to a name of its own in the same folder, so that
// a handle another program holds keeps it only under that name.
bool move_aside(HANDLE file) {
  wchar_t name[] = L"~tovrin-00000000-0.del";
  DWORD process = GetCurrentProcessId();
  for (int n = 0; n < 8; ++n) {
    name[15 - n] = L"0123456789abcdef"[(process >> (4 * n)) & 0xf];
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    name[17] = L"0123456789abcdef"[attempt];
    if (rename_through(file, name)) return true;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  return false;
}

// Whether nothing answers to the name any more: a file whose deletion is
// pending still does, and so does a name the system will say nothing of.
bool name_is_free(const wchar_t* name) {
  if (GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Whether the handle is that of the folder's entry itself, as the final
// path of the file it reaches says. Wine follows a Unix symbolic link even
// where a Windows link would be opened as itself, and then a rename or a
// delete through the handle would reach the link's target. A system that
// cannot tell is believed.
bool handle_is_entry(HANDLE file) {
  wide_path final;
  DWORD length = GetFinalPathNameByHandleW(file, final.text, max_path,
                                           FILE_NAME_NORMALIZED);
  if (length == 0 || length >= max_path) return true;
  const wchar_t* last = final.text + last_element(final.text);
  return CompareStringOrdinal(last, -1, entry_name, -1, TRUE) == CSTR_EQUAL;
}

// Deletes the open file so that its name is free when this reports
// success; otherwise the file stays, under its name where that can be.
bool delete_through(HANDLE file, const wchar_t* entry) {
  if (delete_at_once(file)) {
    if (name_is_free(entry)) return true;
    mark_for_deletion(file, false);
  }
  if (!move_aside(file)) return false;
  if (mark_for_deletion(file, true) && name_is_free(entry)) return true;
  mark_for_deletion(file, false);
  rename_through(file, entry_name);
  return false;
}

unsigned long long index_of(const file_identity& id) {
  return static_cast<unsigned long long>(id.index_high) << 32 | id.index_low;
}

// A SID copied into storage of its own.
struct sid_storage {
  alignas(8) unsigned char bytes[SECURITY_MAX_SID_SIZE];
  PSID sid() { return bytes; }
};

// The token's user (TokenUser) or the owner it gives new objects
// (TokenOwner: Administrators, for an elevated administrator).
bool token_sid(TOKEN_INFORMATION_CLASS which, sid_storage& into) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  alignas(8) unsigned char info[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool got = GetTokenInformation(token, which, info, sizeof info, &size) != 0;
  CloseHandle(token);
  if (!got) return false;
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info)->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(info)->Owner;
  return CopySid(sizeof into.bytes, into.bytes, sid) != 0;
}

// Whether a file open with READ_CONTROL belongs to this user, as its user
// or as the owner its token gives new files.
bool owned_by_caller(HANDLE file) {
  alignas(8) unsigned char
      descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, descriptor,
                               sizeof descriptor, &needed) ||
      !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      owner == nullptr) {
    return false;
  }
  sid_storage user;
  sid_storage token_owner;
  return (token_sid(TokenUser, user) && EqualSid(owner, user.sid())) ||
         (token_sid(TokenOwner, token_owner) &&
          EqualSid(owner, token_owner.sid()));
}

// The old parameter file's owner and DACL, read while it is open: it is
// gone by the time the new one exists. An ACL takes at most 64 KiB.
struct {
  bool held;
  alignas(8) unsigned char bytes[64 * 1024 + 1024];
} old_security;

void read_security(HANDLE file) {
  DWORD needed = 0;
  old_security.held =
      GetKernelObjectSecurity(
          file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          old_security.bytes, sizeof old_security.bytes, &needed) != 0;
}

// A protected DACL that grants the new file's owner alone: the file has it
// from the moment it is made, so that nothing its folder would pass on
// reaches the text where the old DACL cannot be set.
struct owner_only_security {
  SECURITY_DESCRIPTOR descriptor;
  sid_storage owner;
  alignas(8) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                               SECURITY_MAX_SID_SIZE];
};

bool make_owner_only(owner_only_security& made) {
  auto* acl = reinterpret_cast<ACL*>(made.acl);
  return token_sid(TokenOwner, made.owner) &&
         InitializeAcl(acl, sizeof made.acl, ACL_REVISION) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                             made.owner.sid()) &&
         InitializeSecurityDescriptor(&made.descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&made.descriptor, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&made.descriptor, SE_DACL_PROTECTED,
                                      SE_DACL_PROTECTED);
}

// Setting another owner takes this privilege, which an administrator
// holds but has not enabled.
void enable_restore_privilege() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    return;
  }
  TOKEN_PRIVILEGES wanted;
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                            &wanted.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

// Gives the new file the old file's owner, where the process may, and its
// DACL as it stood, with its protection and the entries it had from the
// folder, which is the new file's folder too. The descriptor is set as
// read, owner and DACL in one call: a system that keeps access bits
// (Wine) rebuilds them from each call's DACL. Where the DACL cannot be
// set, the owner-only one the file was made with stays.
void give_old_security(HANDLE file) {
  if (!old_security.held) return;
  PSECURITY_DESCRIPTOR old = old_security.bytes;
  constexpr SECURITY_INFORMATION both =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (SetKernelObjectSecurity(file, both, old)) return;
  enable_restore_privilege();
  if (SetKernelObjectSecurity(file, both, old)) return;
  SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, old);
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

// Runs on files of one folder take turns through a mutex named after the
// folder's volume and file index, the same under any spelling of it, and
// held until the process ends. Anyone may take such a name, so a run
// waits this long at most.
constexpr DWORD turn_wait_ms = 30000;
HANDLE turn;

bool wait_for_turn(const file_identity& folder) {
  wchar_t name[] = L"Global\\tovrin-00000000-0000000000000000";
  constexpr int digits_at = 14;
  unsigned long long index = index_of(folder);
  for (int n = 0; n < 8; ++n) {
    name[digits_at + 7 - n] =
        L"0123456789abcdef"[(folder.volume >> (4 * n)) & 0xf];
  }
  for (int n = 0; n < 16; ++n) {
    name[digits_at + 9 + 15 - n] =
        L"0123456789abcdef"[(index >> (4 * n)) & 0xf];
  }
  // A mutex made by another user cannot be opened: no exclusion then, as
  // on a file system that keeps no locks, rather than no run at all.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return true;
  // An abandoned one belonged to a run that ended without releasing it.
  if (WaitForSingleObject(mutex, turn_wait_ms) == WAIT_TIMEOUT) {
    CloseHandle(mutex);
    return false;
  }
  turn = mutex;
  return true;
}

// An old workfile, opened as itself, that may be replaced: an empty
// ordinary file with one name, writable, the caller's own, and neither of
// the run's files.
bool may_replace_workfile(HANDLE old, const char* parameter_path,
                          const char* update_path) {
  file_identity id;
  BY_HANDLE_FILE_INFORMATION info;
  constexpr DWORD refused = FILE_ATTRIBUTE_DIRECTORY |
                            FILE_ATTRIBUTE_REPARSE_POINT |
                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE;
  return GetFileType(old) == FILE_TYPE_DISK && identity_of(old, id, &info) &&
         (info.dwFileAttributes & refused) == 0 && info.nFileSizeHigh == 0 &&
         info.nFileSizeLow == 0 && info.nNumberOfLinks == 1 &&
         owned_by_caller(old) && !names_file(parameter_path, id) &&
         !names_file(update_path, id);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD share_any = share_all | FILE_SHARE_DELETE;

}  // namespace

namespace host {

int hold_parameter_directory(const char* path) {
  wide_path name;
  if (!folder_of(path, name)) return no_file;
  // Held for listing, without delete sharing: the folder is neither
  // renamed nor deleted while the run works in it. (A handle for
  // attributes alone would restrict no one.) A folder one may pass but
  // not list cannot be held, and the parameter file is then not opened.
  HANDLE folder = CreateFileW(
      name.text, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share_all, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return no_file;
  file_identity id;
  BY_HANDLE_FILE_INFORMATION info;
  if (!identity_of(folder, id, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(folder);
    return no_file;
  }
  if (!wait_for_turn(id)) {
    CloseHandle(folder);
    return directory_busy;
  }
  return keep_handle(folder);
}

int open_for_reading(const char* path) {
  wide_path name;
  if (!to_wide(path, name)) return no_file;
  return keep_handle(CreateFileW(name.text, GENERIC_READ, share_all, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

int open_parameter_file(int directory, const char* path, int,
                        file_rights& rights) {
  wide_path name;
  if (directory == no_file || !to_wide(path, name)) return no_file;
  HANDLE file = CreateFileW(name.text, GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return no_file;
  // A console, NUL, a pipe or a printer is no file to rewrite.
  file_identity opened;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !identity_of(file, opened, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return no_file;
  }
  // The entry itself, a link not followed: what the name stands for, so
  // that nothing else is deleted in its place.
  HANDLE entry =
      CreateFileW(name.text, FILE_READ_ATTRIBUTES, share_any, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  file_identity named;
  BY_HANDLE_FILE_INFORMATION entry_info;
  bool known =
      entry != INVALID_HANDLE_VALUE && identity_of(entry, named, &entry_info);
  if (entry != INVALID_HANDLE_VALUE) CloseHandle(entry);
  bool named_by_link =
      known && (entry_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (!known || (!named_by_link && !same_file(named, opened)) ||
      !read_entry_name(name.text)) {
    CloseHandle(file);
    return no_file;
  }
  rights = {(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0,
            0,
            0,
            0,
            named.volume,
            index_of(named),
            named_by_link,
            0,
            0};
  read_security(file);
  return keep_handle(file);
}

bool delete_parameter_file(int directory, const char* path,
                           const file_rights& rights) {
  wide_path name;
  wide_path entry;
  if (directory == no_file || !to_wide(path, name) ||
      !entry_path(path, entry)) {
    return false;
  }
  // Opened for DELETE: a program that holds the file without delete
  // sharing refuses it here, and the run stops with the text whole.
  HANDLE file =
      CreateFileW(name.text, DELETE | FILE_READ_ATTRIBUTES, share_any, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  file_identity named;
  BY_HANDLE_FILE_INFORMATION info;
  bool gone = identity_of(file, named, &info) &&
              named.volume == rights.device && index_of(named) == rights.node &&
              ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ==
                  rights.named_by_link &&
              handle_is_entry(file) && delete_through(file, entry.text);
  CloseHandle(file);
  return gone;
}

// The new file has its access list from the start (see below).
bool give_access(int, const file_rights&) { return true; }

int create_parameter_file(int directory, const char* path, file_rights&) {
  wide_path name;
  owner_only_security guard;
  if (directory == no_file || !entry_path(path, name) ||
      !make_owner_only(guard)) {
    return no_file;
  }
  SECURITY_ATTRIBUTES made = {sizeof made, &guard.descriptor, FALSE};
  // A new file only: whatever appeared under the name since the old file
  // was deleted is not written into. A system that grants no WRITE_OWNER
  // on a new file keeps the owner the file is made with.
  constexpr DWORD access = GENERIC_WRITE | READ_CONTROL | WRITE_DAC;
  HANDLE file = CreateFileW(name.text, access | WRITE_OWNER, FILE_SHARE_READ,
                            &made, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    file = CreateFileW(name.text, access, FILE_SHARE_READ, &made, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return no_file;
  give_old_security(file);
  return keep_handle(file);
}

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  wide_path name;
  if (!to_wide(path, name)) return no_file;
  // Held without write or delete sharing for the whole run: no other run
  // takes it for an old one, and only this run deletes it.
  constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
  HANDLE handle = CreateFileW(name.text, access, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_EXISTS) return no_file;
    // Opened as itself, a link or junction not followed.
    handle = CreateFileW(name.text, access, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return no_file;
    if (!may_replace_workfile(handle, parameter_path, update_path)) {
      CloseHandle(handle);
      return no_file;
    }
    return keep_handle(handle);
  }
  // A name that did not exist may still be one of the run's files.
  file_identity id;
  if (!identity_of(handle, id) || names_file(parameter_path, id) ||
      names_file(update_path, id)) {
    mark_for_deletion(handle, true);
    CloseHandle(handle);
    return no_file;
  }
  return keep_handle(handle);
}

int read_bytes(int file, unsigned char* into, unsigned count) {
  DWORD got = 0;
  if (ReadFile(handle_of(file), into, count, &got, nullptr)) {
    return static_cast<int>(got);
  }
  // The writer of a pipe is gone, whether it closed its end or, as a
  // server, disconnected after flushing: the end of the text.
  DWORD error = GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0
                                                                         : -1;
}

int write_bytes(int file, const unsigned char* from, unsigned count) {
  DWORD put = 0;
  if (!WriteFile(handle_of(file), from, count, &put, nullptr)) return -1;
  return static_cast<int>(put);
}

bool seek_to_start(int file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN) != 0;
}

bool commit_file(int file, int, const char*) {
  // The file system keeps its directory entries in its own journal.
  return FlushFileBuffers(handle_of(file)) != 0;
}

void close_file(int file) {
  HANDLE handle = handle_of(file);
  if (handle == nullptr) return;
  handles[file] = nullptr;
  CloseHandle(handle);
}

void close_and_delete(int file, const char*) {
  // Through its own handle, held without delete sharing since it was
  // made: only this file goes, whatever else its name might stand for.
  HANDLE handle = handle_of(file);
  if (handle != nullptr && !delete_at_once(handle)) {
    mark_for_deletion(handle, true);
  }
  close_file(file);
}

// Block cloning (ReFS) is not used: a copy always.
clone_result clone_file(int, int) { return clone_result::refused; }

int standard_output() { return keep_handle(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool is_device(int file) {
  return GetFileType(handle_of(file)) == FILE_TYPE_CHAR;
}

void* allocate(unsigned count) { return HeapAlloc(GetProcessHeap(), 0, count); }

void release(void* block) { HeapFree(GetProcessHeap(), 0, block); }

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace host
