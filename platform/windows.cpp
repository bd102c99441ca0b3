// SPDX-License-Identifier: MIT
// The host services on Windows, through the Win32 API alone. Names reach
// the core as UTF-8 and go back to UTF-16 for every call, so that any file
// name works, whatever the ANSI code page.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/platform.h"
#include "report/messages.h"
#include "report/report.h"
#include "run/run.h"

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

// A path in UTF-16, for one call at a time; false when it is no UTF-8 or
// too long for Windows.
constexpr int max_path = 32768;
wchar_t wide[max_path];

bool to_wide(const char* path) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide,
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
  if (path == nullptr || !to_wide(path)) return false;
  HANDLE named = CreateFileW(
      wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

int open_for_reading(const char* path) {
  if (!to_wide(path)) return no_file;
  return keep_handle(CreateFileW(wide, GENERIC_READ, share_all, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

int open_parameter_file(const char* path, file_rights& rights) {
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
  rights = {(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0, 0, 0, 0};
  return file;
}

int create_for_writing(const char* path) {
  if (!to_wide(path)) return no_file;
  return keep_handle(CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

int create_parameter_file(const char* path, const file_rights&) {
  // A new file only: whatever appeared under the name since the old file
  // was deleted is not written into.
  if (!to_wide(path)) return no_file;
  return keep_handle(CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  if (!to_wide(path)) return no_file;
  constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
  HANDLE handle = CreateFileW(wide, access, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_EXISTS) return no_file;
    // Opened as itself, a link or junction not followed.
    handle = CreateFileW(wide, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
    if (to_wide(path)) DeleteFileW(wide);
    return no_file;
  }
  return keep_handle(handle);
}

int read_bytes(int file, unsigned char* into, unsigned count) {
  DWORD got = 0;
  if (ReadFile(handle_of(file), into, count, &got, nullptr)) {
    return static_cast<int>(got);
  }
  // The writer of a pipe is gone: the end of the text.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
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

bool commit_file(int file, const char*) {
  // The file system keeps its directory entries in its own journal.
  return FlushFileBuffers(handle_of(file)) != 0;
}

bool close_file(int file) {
  HANDLE handle = handle_of(file);
  if (handle == nullptr) return false;
  handles[file] = nullptr;
  return CloseHandle(handle) != 0;
}

bool delete_file(const char* path) {
  return to_wide(path) && DeleteFileW(wide) != 0;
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

namespace {

// The arguments as Windows splits the command line, in UTF-8.
const char* const* utf8_arguments(int& count) {
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) fail_run(message::no_memory);
  auto** args =
      static_cast<const char**>(host::allocate(sizeof(char*) * (count + 1)));
  if (args == nullptr) fail_run(message::no_memory);
  for (int n = 0; n < count; ++n) {
    int size = WideCharToMultiByte(CP_UTF8, 0, words[n], -1, nullptr, 0,
                                   nullptr, nullptr);
    auto* text = static_cast<char*>(host::allocate(size > 0 ? size : 1));
    if (text == nullptr) fail_run(message::no_memory);
    text[0] = 0;
    WideCharToMultiByte(CP_UTF8, 0, words[n], -1, text, size, nullptr, nullptr);
    args[n] = text;
  }
  return args;
}

}  // namespace

// The C runtime's start-up calls this; its own view of the arguments, in
// the ANSI code page, is not used.
int main() {
  int count = 0;
  const char* const* args = utf8_arguments(count);
  if (count < 1) run_update(0, nullptr);
  run_update(count - 1, args + 1);
}
