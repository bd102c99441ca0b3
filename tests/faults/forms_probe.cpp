// SPDX-License-Identifier: MIT
// Calls that a fortified, large-file build makes under other names
// (__openat64_2, __open64_2, lseek64, fstat64, __read_chk), for the fault
// build's wrappers to catch: the status is the number of the first call
// that failed (counted from 1), 0 when none did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int count, char** args) {
  // Flags and sizes not known when compiling, as the program's own are.
  int flags = count > 5 ? O_RDWR : O_RDONLY;
  int file = openat(AT_FDCWD, args[0], flags);
  if (file < 0) _exit(1);
  int again = open(args[0], flags);
  if (again < 0) _exit(2);
  if (lseek(again, 0, SEEK_SET) != 0) _exit(3);
  struct stat seen;
  if (fstat(again, &seen) != 0) _exit(4);
  if (fstatat(AT_FDCWD, args[0], &seen, 0) != 0) _exit(5);
  char bytes[16];
  if (read(file, bytes, count > 9 ? sizeof bytes + 1 : sizeof bytes) < 0) {
    _exit(6);
  }
  _exit(0);
}
