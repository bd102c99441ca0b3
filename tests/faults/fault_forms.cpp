// SPDX-License-Identifier: MIT
// The other names of the wrapped calls: the large-file forms (openat64,
// lseek64, ...) that the C library's headers may put in place of a call,
// and the checked forms (__openat_2, __read_chk, ...) that a fortified
// build calls instead. Each is counted, logged and failed as the call
// itself, so that the fault build sees the same calls whatever compiler,
// fortification or file offset size built the program.
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// The forwarding below passes a large-file argument as the plain one:
// only where the two are the same.
static_assert(sizeof(off64_t) == sizeof(off_t),
              "the fault build forwards lseek64 to lseek");
static_assert(sizeof(struct stat64) == sizeof(struct stat),
              "the fault build forwards fstat64 to fstat");

extern "C" {
int __wrap_openat(int, const char*, int, ...);
ssize_t __wrap_read(int, void*, size_t);
off_t __wrap_lseek(int, off_t, int);
int __wrap_fstat(int, struct stat*);
int __wrap_fstatat(int, const char*, struct stat*, int);
}

namespace {

// Whether open's flags make it take a mode argument.
bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// An open of the forms that take a mode where the flags ask for one,
// passed on to the wrapped openat with the flags given.
int open_with_mode(int directory, const char* path, int flags, va_list args) {
  mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
  return __wrap_openat(directory, path, flags, mode);
}

}  // namespace

extern "C" {

int __wrap_openat64(int directory, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int file = open_with_mode(directory, path, flags | O_LARGEFILE, args);
  va_end(args);
  return file;
}

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int file = open_with_mode(AT_FDCWD, path, flags, args);
  va_end(args);
  return file;
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int file = open_with_mode(AT_FDCWD, path, flags | O_LARGEFILE, args);
  va_end(args);
  return file;
}

// The checked forms of open take no mode: a fortified build calls them
// where the flags need none.
int __wrap___openat_2(int directory, const char* path, int flags) {
  if (takes_mode(flags)) abort();  // as the checked form itself does
  return __wrap_openat(directory, path, flags);
}

int __wrap___openat64_2(int directory, const char* path, int flags) {
  if (takes_mode(flags)) abort();
  return __wrap_openat(directory, path, flags | O_LARGEFILE);
}

int __wrap___open_2(const char* path, int flags) {
  if (takes_mode(flags)) abort();
  return __wrap_openat(AT_FDCWD, path, flags);
}

int __wrap___open64_2(const char* path, int flags) {
  if (takes_mode(flags)) abort();
  return __wrap_openat(AT_FDCWD, path, flags | O_LARGEFILE);
}

ssize_t __wrap___read_chk(int file, void* into, size_t count, size_t room) {
  if (count > room) abort();  // a buffer overflow, as the check reports
  return __wrap_read(file, into, count);
}

off64_t __wrap_lseek64(int file, off64_t offset, int whence) {
  return __wrap_lseek(file, offset, whence);
}

int __wrap_fstat64(int file, struct stat64* into) {
  return __wrap_fstat(file, reinterpret_cast<struct stat*>(into));
}

int __wrap_fstatat64(int directory, const char* path, struct stat64* into,
                     int flags) {
  return __wrap_fstatat(directory, path, reinterpret_cast<struct stat*>(into),
                        flags);
}

}  // extern "C"
