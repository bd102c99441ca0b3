// SPDX-License-Identifier: MIT
// Fault injection for the test build of the program only: linked with
// --wrap for each host call the POSIX backend makes, so the shipped
// program carries nothing of it.
//
// TOVRIN_FAULT=MODE:AT[,MODE:AT] makes a file call go wrong, or wait. AT
// is N, the N-th file call of the run (counted from 1); NAME, the first
// call of that name as the log shows it (NAME.K the K-th, NAME.* every
// one); either may end in =ERRNO (=EPERM, =EOPNOTSUPP...) for the error
// a failed call reports in place of its usual one. MODE is one of:
//   fail   the call fails outright (-1, errno set)
//   short  a write writes half of its bytes (other calls run normally)
//   skip   an fsync reports success without syncing: a sync taken out,
//          for the crash-state tests (other calls run normally)
//   kill   the process dies by SIGKILL before the call
//   alloc  the N-th allocation fails
//   pause  before the call, the file TOVRIN_PAUSE_FILE is made, and the
//          run waits until someone deletes it: a window held open
// TOVRIN_FAULT_LOG=PATH receives, at the process end, one line per file
// call in order: its name, and the path it names or, for a call on an
// open file, the path that file was opened by; for a write, its size.
// TOVRIN_ALLOCATION_COUNT=PATH receives, at the process end, the number of
// allocations the run made, for a sweep of the alloc faults.
// TOVRIN_FAST_WAIT=K makes every sleep K times shorter, so that a bounded
// wait for a lock ends within a test's time.
// TOVRIN_NO_RENAME_FLAG=1 answers EINVAL to every rename that asks not to
// replace, as NFS, CIFS and some FUSE daemons do.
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
#include <sys/vfs.h>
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
int __real_fcntl(int, int, ...);
int __real_faccessat(int, const char*, int, int);
ssize_t __real_fgetxattr(int, const char*, void*, size_t);
int __real_fsetxattr(int, const char*, const void*, size_t, int);
int __real_fremovexattr(int, const char*);
int __real_nanosleep(const struct timespec*, struct timespec*);
int __real_ioctl(int, unsigned long, ...);
int __real_renameat(int, const char*, int, const char*);
int __real_renameat2(int, const char*, int, const char*, unsigned);
int __real_linkat(int, const char*, int, const char*, int);
int __real_fstatfs(int, struct statfs*);
int __real_clock_getres(clockid_t, struct timespec*);
void* __real_malloc(size_t);
[[noreturn]] void __real__exit(int);
}

namespace {

enum class mode { none, fail, short_write, skip, kill, alloc, pause };

struct fault {
  mode what;
  long at;        // the call's number, or 0 where it is named
  char name[16];  // the call's name in the log
  long nth;       // of the calls of that name, from 1; 0: every one
  int error;      // the error a failure reports; 0: the call's usual one
};
constexpr int max_faults = 8;
fault faults[max_faults];
int fault_count = 0;
bool configured = false;
long calls = 0;
// The calls of each name so far, for the faults placed by name.
constexpr int max_names = 32;
struct named_count {
  const char* name;
  long calls;
} name_counts[max_names];
long nth_of_name = 0;  // of the call now being made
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
  } modes[] = {{"fail", mode::fail},   {"short", mode::short_write},
               {"skip", mode::skip},   {"kill", mode::kill},
               {"alloc", mode::alloc}, {"pause", mode::pause}};
  for (const auto& m : modes) {
    if (strlen(m.name) == length && strncmp(m.name, name, length) == 0) {
      return m.what;
    }
  }
  return mode::none;
}

int error_named(const char* name, size_t length) {
  static const struct {
    const char* name;
    int error;
  } errors[] = {
      {"EPERM", EPERM},           {"EACCES", EACCES}, {"EIO", EIO},
      {"ENOLCK", ENOLCK},         {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS},
      {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOSPC", ENOSPC}, {"EXDEV", EXDEV},
      {"EAGAIN", EAGAIN}};
  for (const auto& e : errors) {
    if (strlen(e.name) == length && strncmp(e.name, name, length) == 0) {
      return e.error;
    }
  }
  return 0;
}

// One fault's AT, from text up to end: N, NAME, NAME.K or NAME.*, with an
// optional =ERRNO.
void place_fault(fault& f, const char* text, const char* end) {
  const char* equals = static_cast<const char*>(memchr(text, '=', end - text));
  if (equals != nullptr) {
    f.error = error_named(equals + 1, static_cast<size_t>(end - equals - 1));
    end = equals;
  }
  if (text < end && *text >= '0' && *text <= '9') {
    f.at = strtol(text, nullptr, 10);
    return;
  }
  const char* dot = static_cast<const char*>(memchr(text, '.', end - text));
  const char* name_end = dot != nullptr ? dot : end;
  size_t length = static_cast<size_t>(name_end - text);
  if (length >= sizeof f.name) length = sizeof f.name - 1;
  memcpy(f.name, text, length);
  f.name[length] = 0;
  f.nth = 1;
  if (dot != nullptr) f.nth = dot[1] == '*' ? 0 : strtol(dot + 1, nullptr, 10);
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
    const char* end = strchr(colon, ',');
    if (end == nullptr) end = colon + strlen(colon);
    fault& f = faults[fault_count++];
    f = {mode_named(setting, static_cast<size_t>(colon - setting)), 0, "", 0,
         0};
    place_fault(f, colon + 1, end);
    setting = *end == ',' ? end + 1 : nullptr;
  }
}

const char* current_name = "";
int current_error = 0;  // the error the current call's fault asks for

bool fault_is_now(const fault& f) {
  if (f.what == mode::alloc) return false;
  if (f.name[0] == 0) return f.at == calls;
  if (strcmp(f.name, current_name) != 0) return false;
  return f.nth == 0 || f.nth == nth_of_name;
}

mode fault_now() {
  for (int n = 0; n < fault_count; ++n) {
    if (fault_is_now(faults[n])) {
      current_error = faults[n].error;
      return faults[n].what;
    }
  }
  return mode::none;
}

// Counts a call of this name.
void count_name(const char* name) {
  current_name = name;
  for (auto& entry : name_counts) {
    if (entry.name == nullptr) entry.name = name;
    if (strcmp(entry.name, name) == 0) {
      nth_of_name = ++entry.calls;
      return;
    }
  }
  nth_of_name = 0;
}

void hold_window_open() {
  const char* flag = getenv("TOVRIN_PAUSE_FILE");
  if (flag == nullptr) return;
  int made = __real_openat(AT_FDCWD, flag, O_WRONLY | O_CREAT, 0644);
  if (made >= 0) __real_close(made);
  struct stat there;
  // Looked at often enough that the run goes on well within a clock tick
  // of the file's deletion, so that a test can act within one.
  struct timespec tick = {0, 200000};
  for (int n = 0; n < 600000 && __real_fstatat(AT_FDCWD, flag, &there, 0) == 0;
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
  count_name(name);
  current_error = 0;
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

bool this_sync_is_skipped() { return fault_now() == mode::skip; }

// A failed call's result, with its usual error or the one its fault
// names.
template <typename T>
T failed(int error, T value) {
  int chosen = current_error != 0 ? current_error : chosen_error;
  errno = chosen != 0 ? chosen : error;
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
  if (this_sync_is_skipped()) return 0;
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

// Of fcntl's commands only the lease's is a file call of the run's, logged
// as "lease"; the others (a standard stream looked at) pass unseen.
int __wrap_fcntl(int file, int command, ...) {
  va_list args;
  va_start(args, command);
  long argument = va_arg(args, long);
  va_end(args);
  if (command == F_SETLEASE && next_call_fails("lease", "", file)) {
    return failed(EAGAIN, -1);
  }
  return __real_fcntl(file, command, argument);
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

int __wrap_renameat(int from_directory, const char* from, int to_directory,
                    const char* to) {
  if (next_call_fails("renameat", from)) return failed(EACCES, -1);
  return __real_renameat(from_directory, from, to_directory, to);
}

int __wrap_renameat2(int from_directory, const char* from, int to_directory,
                     const char* to, unsigned flags) {
  if (next_call_fails("renameat2", from)) return failed(EACCES, -1);
  const char* refused = getenv("TOVRIN_NO_RENAME_FLAG");
  if (refused != nullptr && *refused == '1' && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return __real_renameat2(from_directory, from, to_directory, to, flags);
}

int __wrap_linkat(int from_directory, const char* from, int to_directory,
                  const char* to, int flags) {
  if (next_call_fails("linkat", from)) return failed(EACCES, -1);
  return __real_linkat(from_directory, from, to_directory, to, flags);
}

int __wrap_fstatfs(int file, struct statfs* into) {
  if (next_call_fails("fstatfs", "", file)) return failed(EIO, -1);
  return __real_fstatfs(file, into);
}

int __wrap_clock_getres(clockid_t clock, struct timespec* into) {
  if (next_call_fails("clock_getres")) return failed(EINVAL, -1);
  return __real_clock_getres(clock, into);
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
  if (const char* count = getenv("TOVRIN_ALLOCATION_COUNT")) {
    int file =
        __real_openat(AT_FDCWD, count, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char text[24];
    int length = snprintf(text, sizeof text, "%ld\n", allocations);
    if (file >= 0) {
      __real_write(file, text, static_cast<size_t>(length));
      __real_close(file);
    }
  }
  __real__exit(status);
}

}  // extern "C"
