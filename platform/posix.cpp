// The host services on POSIX systems, through the POSIX file API.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace host {

namespace {

constexpr mode_t new_file_mode = 0666;  // narrowed by the umask

bool is_same_file(const struct stat& opened, const char* path) {
  struct stat named;
  if (path == nullptr || stat(path, &named) != 0) return false;
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace

int open_for_reading(const char* path) {
  int file = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  return file < 0 ? no_file : file;
}

int create_for_writing(const char* path) {
  int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC,
                  new_file_mode);
  return file < 0 ? no_file : file;
}

int create_workfile(const char* path, const char* guard_a,
                    const char* guard_b) {
  // Opened without truncation and without following a link, so that the
  // checks below run before anything behind the name can be lost; and
  // without waiting, should the name be a device or a FIFO. Reads and
  // writes of an ordinary file never wait, so the flag can stay.
  int file = open(
      path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
      new_file_mode);
  if (file < 0) return no_file;
  struct stat opened;
  if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      is_same_file(opened, guard_a) || is_same_file(opened, guard_b) ||
      ftruncate(file, 0) != 0) {
    close(file);
    return no_file;
  }
  return file;
}

int read_bytes(int file, unsigned char* into, unsigned count) {
  ssize_t got = read(file, into, count);
  return got < 0 ? -1 : static_cast<int>(got);
}

int write_bytes(int file, const unsigned char* from, unsigned count) {
  ssize_t put = write(file, from, count);
  return put < 0 ? -1 : static_cast<int>(put);
}

bool seek_to_start(int file) { return lseek(file, 0, SEEK_SET) == 0; }

bool commit_file(int file) { return fsync(file) == 0; }

bool close_file(int file) { return close(file) == 0; }

bool delete_file(const char* path) { return unlink(path) == 0; }

int standard_output() { return STDOUT_FILENO; }

bool is_console(int file) { return isatty(file) == 1; }

void* allocate(unsigned count) { return malloc(count); }

void release(void* block) { free(block); }

void exit_process(int status) { _exit(status); }

}  // namespace host
