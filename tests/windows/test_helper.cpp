// SPDX-License-Identifier: MIT
// The other programs of the Windows tests, run under Wine beside
// tovrin.exe. Each prints "ready" once it is in place, then holds what it
// took until its standard input ends:
//   hold PATH ACCESS SHARE   open a file (access and sharing of r, w, d,
//                            a for attributes alone, - for none)
//   turn FOLDER              take the turn of a run on files of FOLDER
//   pipe NAME FILE           serve FILE's bytes once on \\.\pipe\NAME,
//                            flush, disconnect, end (no waiting)
// and, without waiting:
//   launch PROGRAM ARG...    run PROGRAM with the arguments, {D800} in
//                            them standing for an unpaired surrogate;
//                            exits with its status
//   short PATH               print the 8.3 name of PATH's last element
//   sd PATH                  print PATH's owner and DACL in SDDL
//   setsd PATH SDDL          give PATH that owner and DACL
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

void say(const wchar_t* text) {
  char bytes[4096];
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes,
                                 nullptr, nullptr);
  if (size > 0) fputs(bytes, stdout);
  fputs("\n", stdout);
  fflush(stdout);
}

int fail(const char* what) {
  fprintf(stderr, "test_helper: %s failed (error %lu)\n", what, GetLastError());
  return 2;
}

// Holds until the test closes standard input.
int wait_for_release() {
  say(L"ready");
  char byte;
  DWORD got;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, &byte, 1, &got, nullptr) && got != 0) {
  }
  return 0;
}

DWORD letters(const wchar_t* text, DWORD r, DWORD w, DWORD d, DWORD a) {
  DWORD bits = 0;
  for (; *text != 0; ++text) {
    if (*text == L'r') bits |= r;
    if (*text == L'w') bits |= w;
    if (*text == L'd') bits |= d;
    if (*text == L'a') bits |= a;
  }
  return bits;
}

int hold(const wchar_t* path, const wchar_t* access, const wchar_t* share) {
  HANDLE file = CreateFileW(
      path,
      letters(access, GENERIC_READ, GENERIC_WRITE, DELETE,
              FILE_READ_ATTRIBUTES),
      letters(share, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE, 0),
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
  return wait_for_release();
}

// The mutex a run takes for the folder, named as tovrin.exe names it.
int turn(const wchar_t* folder) {
  HANDLE held = CreateFileW(folder, FILE_READ_ATTRIBUTES, 7, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FILE_ID_INFO info;
  if (held == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandleEx(held, FileIdInfo, &info, sizeof info))
    return fail("opening the folder");
  unsigned long long high = 0;
  unsigned long long low = 0;
  for (int n = 7; n >= 0; --n) {
    high = high << 8 | info.FileId.Identifier[8 + n];
    low = low << 8 | info.FileId.Identifier[n];
  }
  wchar_t name[80];
  swprintf(name, 80, L"Global\\tovrin-%016llx-%016llx%016llx",
           info.VolumeSerialNumber, high, low);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
  if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS)
    return fail("CreateMutexW");
  return wait_for_release();
}

int serve_pipe(const wchar_t* name, const wchar_t* source) {
  static char data[1 << 20];
  DWORD size = 0;
  HANDLE file = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE ||
      !ReadFile(file, data, sizeof data, &size, nullptr))
    return fail("reading the data");
  CloseHandle(file);
  wchar_t path[256];
  swprintf(path, 256, L"\\\\.\\pipe\\%ls", name);
  HANDLE pipe =
      CreateNamedPipeW(path, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                       1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return fail("CreateNamedPipeW");
  say(L"ready");
  if (!ConnectNamedPipe(pipe, nullptr) &&
      GetLastError() != ERROR_PIPE_CONNECTED)
    return fail("ConnectNamedPipe");
  for (DWORD done = 0; done < size;) {
    DWORD put = 0;
    if (!WriteFile(pipe, data + done, size - done, &put, nullptr))
      return fail("WriteFile");
    done += put;
  }
  // The usual end of a server: everything read, then the client cut off.
  if (!FlushFileBuffers(pipe)) return fail("FlushFileBuffers");
  if (!DisconnectNamedPipe(pipe)) return fail("DisconnectNamedPipe");
  CloseHandle(pipe);
  return 0;
}

// A command line as CommandLineToArgvW splits it back: each argument in
// quotes, backslashes before a quote doubled, quotes escaped.
void append_quoted(wchar_t* line, size_t room, const wchar_t* arg) {
  size_t at = wcslen(line);
  auto put = [&](wchar_t c) {
    if (at + 1 < room) line[at++] = c;
  };
  if (at != 0) put(L' ');
  put(L'"');
  for (const wchar_t* c = arg;; ++c) {
    size_t slashes = 0;
    while (*c == L'\\') ++slashes, ++c;
    if (*c == 0 || *c == L'"') {
      slashes *= 2;
      if (*c == L'"') ++slashes;
    }
    for (size_t n = 0; n < slashes; ++n) put(L'\\');
    if (*c == 0) break;
    if (wcsncmp(c, L"{D800}", 6) == 0) {
      put(static_cast<wchar_t>(0xD800));
      c += 5;
    } else {
      put(*c);
    }
  }
  put(L'"');
  line[at] = 0;
}

int launch(int count, wchar_t** args) {
  static wchar_t line[32768];
  for (int n = 0; n < count; ++n) append_quoted(line, 32768, args[n]);
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  PROCESS_INFORMATION child;
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &start, &child))
    return fail("CreateProcessW");
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(child.hProcess, &status);
  return static_cast<int>(status);
}

int short_name(const wchar_t* path) {
  wchar_t got[32768];
  if (GetShortPathNameW(path, got, 32768) == 0)
    return fail("GetShortPathNameW");
  const wchar_t* last = got;
  for (const wchar_t* c = got; *c != 0; ++c) {
    if (*c == L'\\' || *c == L'/') last = c + 1;
  }
  say(last);
  return 0;
}

constexpr SECURITY_INFORMATION owner_and_dacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

int print_sd(const wchar_t* path) {
  static unsigned char sd[1 << 16];
  DWORD needed = 0;
  if (!GetFileSecurityW(path, owner_and_dacl, sd, sizeof sd, &needed))
    return fail("GetFileSecurityW");
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, owner_and_dacl, &text, nullptr))
    return fail("converting to SDDL");
  say(text);
  return 0;
}

int set_sd(const wchar_t* path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, SDDL_REVISION_1, &sd, nullptr))
    return fail("converting from SDDL");
  if (!SetFileSecurityW(path, owner_and_dacl, sd))
    return fail("SetFileSecurityW");
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count < 3) return fail("reading the arguments");
  const wchar_t* mode = args[1];
  if (wcscmp(mode, L"hold") == 0 && count == 5)
    return hold(args[2], args[3], args[4]);
  if (wcscmp(mode, L"turn") == 0) return turn(args[2]);
  if (wcscmp(mode, L"pipe") == 0 && count == 4)
    return serve_pipe(args[2], args[3]);
  if (wcscmp(mode, L"launch") == 0) return launch(count - 2, args + 2);
  if (wcscmp(mode, L"short") == 0) return short_name(args[2]);
  if (wcscmp(mode, L"sd") == 0) return print_sd(args[2]);
  if (wcscmp(mode, L"setsd") == 0 && count == 4)
    return set_sd(args[2], args[3]);
  return fail("choosing a mode");
}
