// SPDX-License-Identifier: MIT
// Handles, bytes in and out, storage and the process's end.
#include "platform/piece_store.h"
#include "platform/windows/windows.h"

namespace windows_host {

namespace {

constexpr int max_handles = 16;

// Each open file, and the name this run made it under in its folder,
// where it made it (see commit_file), nullptr elsewhere.
struct open_file {
  HANDLE handle;
  const wchar_t* made_as;
};
open_file files[max_handles];

}  // namespace

int keep_handle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return host::no_file;
  for (int n = 0; n < max_handles; ++n) {
    if (files[n].handle == nullptr) {
      files[n].handle = handle;
      files[n].made_as = nullptr;
      return n;
    }
  }
  CloseHandle(handle);
  return host::no_file;
}

int keep_made_file(HANDLE handle, const wchar_t* name) {
  int file = keep_handle(handle);
  if (file != host::no_file) files[file].made_as = name;
  return file;
}

HANDLE handle_of(int file) {
  return file >= 0 && file < max_handles ? files[file].handle : nullptr;
}

const wchar_t* made_name_of(int file) {
  if (handle_of(file) == nullptr) return nullptr;
  return files[file].made_as;
}

}  // namespace windows_host

namespace host {

int read_bytes(int file, unsigned char* into, unsigned count) {
  DWORD got = 0;
  if (ReadFile(windows_host::handle_of(file), into, count, &got, nullptr)) {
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
  if (!WriteFile(windows_host::handle_of(file), from, count, &put, nullptr)) {
    return -1;
  }
  return static_cast<int>(put);
}

bool seek_to_start(int file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return SetFilePointerEx(windows_host::handle_of(file), start, nullptr,
                          FILE_BEGIN) != 0;
}

void close_file(int file) {
  HANDLE handle = windows_host::handle_of(file);
  if (handle == nullptr) return;
  windows_host::files[file].handle = nullptr;
  CloseHandle(handle);
}

// Block cloning (ReFS) is not used: a copy always.
clone_result clone_file(int, int) { return clone_result::refused; }

int standard_output() {
  return windows_host::keep_handle(GetStdHandle(STD_OUTPUT_HANDLE));
}

bool is_device(int file) {
  return GetFileType(windows_host::handle_of(file)) == FILE_TYPE_CHAR;
}

// The process's storage for the updates and the arguments, as the heap is
// the process's.
piece_store pieces;

void* allocate(unsigned count) {
  return cut_piece(pieces, count, [](unsigned size) {
    return HeapAlloc(GetProcessHeap(), 0, size);
  });
}

void release(void* block) {
  release_piece(pieces, block, [](void* heap_block) {
    HeapFree(GetProcessHeap(), 0, heap_block);
  });
}

void exit_process(int status) {
  windows_host::release_turn();
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace host
