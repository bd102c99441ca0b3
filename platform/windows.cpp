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

bool names_file(const char* path, const file_identity& id) {
  wide_path name;
  if (!to_wide(path, name)) return false;
  HANDLE named = CreateFileW(
      name.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  file_identity other;
  bool same = identity_of(named, other) && other.volume == id.volume &&
              other.index_high == id.index_high &&
              other.index_low == id.index_low;
  CloseHandle(named);
  return same;
}

// An old workfile, opened as itself, that may be replaced: an empty
// ordinary file with one name, writable, and neither of the run's files.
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
         !names_file(parameter_path, id) && !names_file(update_path, id);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

namespace host {

int hold_parameter_directory(const char*) { return 0; }

int open_for_reading(const char* path) {
  wide_path name;
  if (!to_wide(path, name)) return no_file;
  return keep_handle(CreateFileW(name.text, GENERIC_READ, share_all, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

int open_parameter_file(int, const char* path, file_rights& rights) {
  int file = open_for_reading(path);
  if (file == no_file) return no_file;
  HANDLE handle = handle_of(file);
  file_identity id;
  BY_HANDLE_FILE_INFORMATION info;
  // A console, NUL, a pipe or a printer is no file to rewrite.
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !identity_of(handle, id, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    close_file(file);
    return no_file;
  }
  rights = {(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0,
            0,
            0,
            0,
            0,
            0,
            false};
  return file;
}

bool delete_parameter_file(int, const char* path, const file_rights&) {
  wide_path name;
  return to_wide(path, name) && DeleteFileW(name.text) != 0;
}

int create_parameter_file(int, const char* path, const file_rights&) {
  // A new file only: whatever appeared under the name since the old file
  // was deleted is not written into.
  wide_path name;
  if (!to_wide(path, name)) return no_file;
  return keep_handle(CreateFileW(name.text, GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  wide_path name;
  if (!to_wide(path, name)) return no_file;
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
    CloseHandle(handle);
    DeleteFileW(name.text);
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

bool commit_file(int file, int) {
  // The file system keeps its directory entries in its own journal.
  return FlushFileBuffers(handle_of(file)) != 0;
}

void close_file(int file) {
  HANDLE handle = handle_of(file);
  if (handle == nullptr) return;
  handles[file] = nullptr;
  CloseHandle(handle);
}

void close_and_delete(int file, const char* name) {
  close_file(file);
  wide_path wide;
  if (to_wide(name, wide)) DeleteFileW(wide.text);
}

int standard_output() { return keep_handle(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool is_device(int file) {
  return GetFileType(handle_of(file)) == FILE_TYPE_CHAR;
}

void* allocate(unsigned count) { return HeapAlloc(GetProcessHeap(), 0, count); }

void release(void* block) { HeapFree(GetProcessHeap(), 0, block); }

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace host
