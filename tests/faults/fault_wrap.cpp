// SPDX-License-Identifier: MIT
// Fault injection for the test build of the program only: linked with
// --wrap for each host call the POSIX backend makes, so the shipped
// program carries nothing of it.
//
// TOVRIN_FAULT=MODE:N[,MODE:N] makes the N-th file call (counted from 1)
// go wrong, or wait:
//   fail   the call fails outright (-1, errno set)
//   short  a write writes half of its bytes (other calls run normally)
//   kill   the process dies by SIGKILL before the call
//   alloc  the N-th allocation fails
//   pause  before the call, the file TOVRIN_PAUSE_FILE is made, and the
//          run waits until someone deletes it: a window held open
// TOVRIN_FAULT_LOG=PATH receives, at the process end, one line per file
// call in order: its name, and the path it names or, for a call on an
// open file, the path that file was opened by; for a write, its size.
// TOVRIN_FAST_WAIT=K makes every sleep K times shorter, so that a bounded
// wait for a lock ends within a test's time.
// TOVRIN_FAULT_ERRNO=E makes a failed call fail with the error number E
// instead of its own usual one (a file system that keeps no locks, one
// that cannot clone, ...).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

extern "C" {
int __real_openat(int, const char*, int, ...);
ssize_t __real_read(int, void*, size_t);
ssize_t __real_write(int, const void*, size_t);
off_t __real_lseek(int, off_t, int);
int __real_close(int);
int __real_unlinkat(int, const char*, int);
int __real_fsync(int);
int __real_fstat(int, struct stat*);
int __real_fstatat(int, const char*, struct stat*, int);
int __real_fchmod(int, mode_t);
int __real_fchown(int, uid_t, gid_t);
int __real_flock(int, int);
int __real_faccessat(int, const char*, int, int);
ssize_t __real_fgetxattr(int, const char*, void*, size_t);
int __real_fsetxattr(int, const char*, const void*, size_t, int);
int __real_fremovexattr(int, const char*);
int __real_nanosleep(const struct timespec*, struct timespec*);
int __real_ioctl(int, unsigned long, ...);
void* __real_malloc(size_t);
[[noreturn]] void __real__exit(int);
}

namespace {

enum class mode { none, fail, short_write, kill, alloc, pause };

struct fault {
  mode what;
  long at;
};
constexpr int max_faults = 4;
fault faults[max_faults];
int fault_count = 0;
bool configured = false;
long calls = 0;
long allocations = 0;
long wait_divisor = 1;
int chosen_error = 0;

constexpr int max_logged = 10000;
struct logged_call {
  const char* name;
  char path[96];  // for the calls that name or hold a file
};
logged_call logged[max_logged];

mode mode_named(const char* name, size_t length) {
  static const struct {
    const char* name;
    mode what;
  } modes[] = {{"fail", mode::fail},
               {"short", mode::short_write},
               {"kill", mode::kill},
               {"alloc", mode::alloc},
               {"pause", mode::pause}};
  for (const auto& m : modes) {
    if (strlen(m.name) == length && strncmp(m.name, name, length) == 0) {
      return m.what;
    }
  }
  return mode::none;
}

void configure() {
  if (configured) return;
  configured = true;
  if (const char* fast = getenv("TOVRIN_FAST_WAIT")) {
    wait_divisor = strtol(fast, nullptr, 10);
    if (wait_divisor < 1) wait_divisor = 1;
  }
  if (const char* error = getenv("TOVRIN_FAULT_ERRNO")) {
    chosen_error = static_cast<int>(strtol(error, nullptr, 10));
  }
  const char* setting = getenv("TOVRIN_FAULT");
  while (setting != nullptr && *setting != 0 && fault_count < max_faults) {
    const char* colon = strchr(setting, ':');
    if (colon == nullptr) return;
    faults[fault_count++] = {
        mode_named(setting, static_cast<size_t>(colon - setting)),
        strtol(colon + 1, nullptr, 10)};
    setting = strchr(colon, ',');
    if (setting != nullptr) ++setting;
  }
}

mode fault_now() {
  for (int n = 0; n < fault_count; ++n) {
    if (faults[n].at == calls && faults[n].what != mode::alloc) {
      return faults[n].what;
    }
  }
  return mode::none;
}

void hold_window_open() {
  const char* flag = getenv("TOVRIN_PAUSE_FILE");
  if (flag == nullptr) return;
  int made = __real_openat(AT_FDCWD, flag, O_WRONLY | O_CREAT, 0644);
  if (made >= 0) __real_close(made);
  struct stat there;
  struct timespec tick = {0, 5000000};
  for (int n = 0; n < 24000 && __real_fstatat(AT_FDCWD, flag, &there, 0) == 0;
       ++n) {
    __real_nanosleep(&tick, nullptr);
  }
}

void describe_file(int file, char* into, size_t size) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", file);
  ssize_t n = readlink(link, into, size - 1);
  into[n > 0 ? n : 0] = 0;
}

// Counts one file call; true when this call is to fail outright.
bool next_call_fails(const char* name, const char* path = "", int file = -1) {
  configure();
  if (calls < max_logged) {
    logged_call& entry = logged[calls];
    entry.name = name;
    if (file >= 0) {
      describe_file(file, entry.path, sizeof entry.path);
    } else {
      strncpy(entry.path, path, sizeof entry.path - 1);
    }
  }
  ++calls;
  switch (fault_now()) {
    case mode::kill:
      kill(getpid(), SIGKILL);
      break;
    case mode::pause:
      hold_window_open();
      break;
    case mode::fail:
      return true;
    default:
      break;
  }
  return false;
}

bool this_write_is_short() { return fault_now() == mode::short_write; }

template <typename T>
T failed(int error, T value) {
  errno = chosen_error != 0 ? chosen_error : error;
  return value;
}

}  // namespace

extern "C" {

int __wrap_openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {  // the mode argument is there only then
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (next_call_fails("open", path)) return failed(EACCES, -1);
  return __real_openat(directory, path, flags, mode);
}

ssize_t __wrap_read(int file, void* into, size_t count) {
  if (next_call_fails("read")) return failed(EIO, ssize_t{-1});
  return __real_read(file, into, count);
}

ssize_t __wrap_write(int file, const void* from, size_t count) {
  char size[24];
  snprintf(size, sizeof size, "%zu", count);
  if (next_call_fails("write", size)) return failed(ENOSPC, ssize_t{-1});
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

int __wrap_unlinkat(int directory, const char* path, int flags) {
  if (next_call_fails("unlink", path)) return failed(EACCES, -1);
  return __real_unlinkat(directory, path, flags);
}

int __wrap_fsync(int file) {
  if (next_call_fails("fsync", "", file)) return failed(EIO, -1);
  return __real_fsync(file);
}

int __wrap_fstat(int file, struct stat* into) {
  if (next_call_fails("fstat")) return failed(EIO, -1);
  return __real_fstat(file, into);
}

int __wrap_fstatat(int directory, const char* path, struct stat* into,
                   int flags) {
  if (next_call_fails("fstatat", path)) return failed(EIO, -1);
  return __real_fstatat(directory, path, into, flags);
}

int __wrap_fchmod(int file, mode_t mode) {
  if (next_call_fails("fchmod")) return failed(EPERM, -1);
  return __real_fchmod(file, mode);
}

int __wrap_fchown(int file, uid_t owner, gid_t group) {
  if (next_call_fails("fchown")) return failed(EPERM, -1);
  return __real_fchown(file, owner, group);
}

int __wrap_flock(int file, int operation) {
  // Failed as on a file system that keeps no locks.
  if (next_call_fails("flock", "", file)) return failed(ENOLCK, -1);
  return __real_flock(file, operation);
}

int __wrap_faccessat(int directory, const char* path, int how, int flags) {
  if (next_call_fails("faccessat", path)) return failed(EIO, -1);
  return __real_faccessat(directory, path, how, flags);
}

ssize_t __wrap_fgetxattr(int file, const char* name, void* into, size_t size) {
  if (next_call_fails("fgetxattr")) return failed(EIO, ssize_t{-1});
  return __real_fgetxattr(file, name, into, size);
}

int __wrap_fsetxattr(int file, const char* name, const void* from, size_t size,
                     int flags) {
  if (next_call_fails("fsetxattr")) return failed(EIO, -1);
  return __real_fsetxattr(file, name, from, size, flags);
}

int __wrap_fremovexattr(int file, const char* name) {
  if (next_call_fails("fremovexattr")) return failed(EIO, -1);
  return __real_fremovexattr(file, name);
}

// The program's one ioctl, the clone of a file, takes a file as its third
// argument.
int __wrap_ioctl(int file, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  long argument = va_arg(args, long);
  va_end(args);
  if (next_call_fails("ioctl", "", file)) return failed(EIO, -1);
  return __real_ioctl(file, request, argument);
}

// Not a file call: not counted, only shortened.
int __wrap_nanosleep(const struct timespec* wanted, struct timespec* left) {
  configure();
  long long ns =
      (wanted->tv_sec * 1000000000LL + wanted->tv_nsec) / wait_divisor;
  struct timespec shorter = {static_cast<time_t>(ns / 1000000000LL),
                             static_cast<long>(ns % 1000000000LL)};
  return __real_nanosleep(&shorter, left);
}

void* __wrap_malloc(size_t count) {
  configure();
  ++allocations;
  for (int n = 0; n < fault_count; ++n) {
    if (faults[n].what == mode::alloc && faults[n].at == allocations) {
      return nullptr;
    }
  }
  return __real_malloc(count);
}

void __wrap__exit(int status) {
  configure();
  const char* log = getenv("TOVRIN_FAULT_LOG");
  if (log != nullptr) {
    int file = __real_openat(AT_FDCWD, log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
