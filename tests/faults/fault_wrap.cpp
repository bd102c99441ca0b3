// SPDX-License-Identifier: MIT
// Fault injection for the test build of the program only: linked with
// --wrap for each host call the POSIX backend makes, so the shipped
// program carries nothing of it.
//
// TOVRIN_FAULT=MODE:N makes the N-th file call (counted from 1) go wrong:
//   fail   the call fails outright (-1, errno set)
//   short  a write writes half of its bytes (other calls run normally)
//   kill   the process dies by SIGKILL before the call
//   alloc  the N-th allocation fails
// TOVRIN_FAULT_LOG=PATH receives, at the process end, one line per file
// call in order: its name, and for open and unlink the path.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int __real_open(const char*, int, ...);
ssize_t __real_read(int, void*, size_t);
ssize_t __real_write(int, const void*, size_t);
off_t __real_lseek(int, off_t, int);
int __real_close(int);
int __real_unlink(const char*);
int __real_fsync(int);
int __real_fstat(int, struct stat*);
int __real_stat(const char*, struct stat*);
int __real_lstat(const char*, struct stat*);
int __real_fchmod(int, mode_t);
int __real_fchown(int, uid_t, gid_t);
void* __real_malloc(size_t);
[[noreturn]] void __real__exit(int);
}

namespace {

enum class mode { none, fail, short_write, kill, alloc };

mode fault_mode = mode::none;
long fault_at = 0;
bool configured = false;
long calls = 0;
long allocations = 0;

constexpr int max_logged = 10000;
struct logged_call {
  const char* name;
  char path[64];  // for the calls that take one
};
logged_call logged[max_logged];

void configure() {
  if (configured) return;
  configured = true;
  const char* setting = getenv("TOVRIN_FAULT");
  if (setting == nullptr) return;
  const char* colon = strchr(setting, ':');
  if (colon == nullptr) return;
  fault_at = strtol(colon + 1, nullptr, 10);
  size_t n = static_cast<size_t>(colon - setting);
  if (strncmp(setting, "fail", n) == 0) fault_mode = mode::fail;
  if (strncmp(setting, "short", n) == 0) fault_mode = mode::short_write;
  if (strncmp(setting, "kill", n) == 0) fault_mode = mode::kill;
  if (strncmp(setting, "alloc", n) == 0) fault_mode = mode::alloc;
}

// Counts one file call; true when this call is to fail outright.
bool next_call_fails(const char* name, const char* path = "") {
  configure();
  if (calls < max_logged) {
    logged[calls].name = name;
    strncpy(logged[calls].path, path, sizeof logged[calls].path - 1);
  }
  ++calls;
  if (calls != fault_at) return false;
  if (fault_mode == mode::kill) kill(getpid(), SIGKILL);
  return fault_mode == mode::fail;
}

bool this_write_is_short() {
  return fault_mode == mode::short_write && calls == fault_at;
}

template <typename T>
T failed(int error, T value) {
  errno = error;
  return value;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {  // the mode argument is there only then
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (next_call_fails("open", path)) return failed(EACCES, -1);
  return __real_open(path, flags, mode);
}

ssize_t __wrap_read(int file, void* into, size_t count) {
  if (next_call_fails("read")) return failed(EIO, ssize_t{-1});
  return __real_read(file, into, count);
}

ssize_t __wrap_write(int file, const void* from, size_t count) {
  if (next_call_fails("write")) return failed(ENOSPC, ssize_t{-1});
  if (this_write_is_short()) return __real_write(file, from, count / 2);
  return __real_write(file, from, count);
}

off_t __wrap_lseek(int file, off_t offset, int whence) {
  if (next_call_fails("lseek")) return failed(EIO, off_t{-1});
  return __real_lseek(file, offset, whence);
}

int __wrap_close(int file) {
  if (next_call_fails("close")) {
    __real_close(file);
    return failed(EIO, -1);
  }
  return __real_close(file);
}

int __wrap_unlink(const char* path) {
  if (next_call_fails("unlink", path)) return failed(EACCES, -1);
  return __real_unlink(path);
}

int __wrap_fsync(int file) {
  if (next_call_fails("fsync")) return failed(EIO, -1);
  return __real_fsync(file);
}

int __wrap_fstat(int file, struct stat* into) {
  if (next_call_fails("fstat")) return failed(EIO, -1);
  return __real_fstat(file, into);
}

int __wrap_stat(const char* path, struct stat* into) {
  if (next_call_fails("stat")) return failed(EIO, -1);
  return __real_stat(path, into);
}

int __wrap_lstat(const char* path, struct stat* into) {
  if (next_call_fails("lstat")) return failed(EIO, -1);
  return __real_lstat(path, into);
}

int __wrap_fchmod(int file, mode_t mode) {
  if (next_call_fails("fchmod")) return failed(EPERM, -1);
  return __real_fchmod(file, mode);
}

int __wrap_fchown(int file, uid_t owner, gid_t group) {
  if (next_call_fails("fchown")) return failed(EPERM, -1);
  return __real_fchown(file, owner, group);
}

void* __wrap_malloc(size_t count) {
  configure();
  ++allocations;
  if (fault_mode == mode::alloc && allocations == fault_at) return nullptr;
  return __real_malloc(count);
}

void __wrap__exit(int status) {
  configure();
  const char* log = getenv("TOVRIN_FAULT_LOG");
  if (log != nullptr) {
    int file = __real_open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (long i = 0; i < calls && i < max_logged && file >= 0; ++i) {
      const logged_call& call = logged[i];
      __real_write(file, call.name, strlen(call.name));
      if (call.path[0] != 0) {
        __real_write(file, " ", 1);
        __real_write(file, call.path, strlen(call.path));
      }
      __real_write(file, "\n", 1);
    }
    if (file >= 0) __real_close(file);
  }
  __real__exit(status);
}

}  // extern "C"
