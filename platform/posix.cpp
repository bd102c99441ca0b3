// SPDX-License-Identifier: MIT
// The host services on POSIX systems, through the POSIX file API.
#include <errno.h>
#include <fcntl.h>  // sync_file_range, with _GNU_SOURCE (g++'s default)
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>  // FICLONE
#endif

#include "platform/platform.h"

namespace host {

namespace {

constexpr mode_t new_file_mode = 0666;  // narrowed by the umask
constexpr mode_t owner_only = 0600;
constexpr mode_t access_bits = 0777;
constexpr mode_t group_bits = 0070;

bool is_same_file(const struct stat& known, const char* path) {
  struct stat named;
  if (path == nullptr || stat(path, &named) != 0) return false;
  return named.st_dev == known.st_dev && named.st_ino == known.st_ino;
}

// An old workfile that may be replaced: empty, ordinary, the caller's own
// and known by this one name, and neither of the files the run works on.
bool may_replace_workfile(const char* path, const char* parameter_path,
                          const char* update_path) {
  struct stat old;
  return lstat(path, &old) == 0 && S_ISREG(old.st_mode) && old.st_size == 0 &&
         old.st_uid == geteuid() && old.st_nlink == 1 &&
         !is_same_file(old, parameter_path) && !is_same_file(old, update_path);
}

// Gives a new file the old file's owner, group and access bits. Only a
// privileged process may give a file away; a member of the old group may
// still give it that group. Where the group cannot be kept, its bits are
// dropped, lest they open the text to another group.
bool give_rights(int file, const file_rights& rights) {
  struct stat made;
  if (fstat(file, &made) != 0) return false;
  mode_t permissions = rights.permissions & access_bits;
  if (made.st_uid != rights.owner || made.st_gid != rights.group) {
    bool group_kept = fchown(file, rights.owner, rights.group) == 0 ||
                      made.st_gid == rights.group ||
                      fchown(file, static_cast<uid_t>(-1), rights.group) == 0;
    if (!group_kept) permissions &= ~group_bits;
  }
  return fchmod(file, permissions) == 0;
}

// The directory a path names its file in.
bool directory_of(const char* path, char (&directory)[PATH_MAX]) {
  const char* slash = strrchr(path, '/');
  size_t length = slash == nullptr ? 0 : slash == path ? 1 : slash - path;
  if (length >= sizeof directory) return false;
  if (length == 0) {
    directory[length++] = '.';
  } else {
    memcpy(directory, path, length);
  }
  directory[length] = 0;
  return true;
}

// A file system that cannot sync a directory keeps its entries by itself.
bool commit_directory_of(const char* path) {
  char name[PATH_MAX];
  if (!directory_of(path, name)) return false;
  int directory = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  bool done = fsync(directory) == 0 || errno == EINVAL;
  close(directory);
  return done;
}

// The disk starts on what was written once this much has gathered, rather
// than all of it waiting for the flush at the end: the writing goes on
// while the program reads and converts the rest.
constexpr unsigned writeback_unit = 1u << 20;
constexpr int tracked_files = 64;
unsigned unwritten[tracked_files];

void start_writeback(int file, unsigned count) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (file < 0 || file >= tracked_files) return;
  unwritten[file] += count;
  if (unwritten[file] < writeback_unit) return;
  unwritten[file] = 0;
  // Only a hint: a file that does not take it is flushed at the end all
  // the same.
  sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)count;
#endif
}

}  // namespace

int open_for_reading(const char* path) {
  int file = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  return file < 0 ? no_file : file;
}

int open_parameter_file(const char* path, file_rights& rights) {
  // Without waiting, should the name be a FIFO or a device: it is refused
  // below. Reads of an ordinary file never wait, so the flag can stay.
  int file = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return no_file;
  struct stat opened;
  if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(file);
    return no_file;
  }
  // A file that nobody may write is not to be rewritten.
  rights = {(opened.st_mode & 0222) == 0, opened.st_mode & access_bits,
            opened.st_uid, opened.st_gid};
  return file;
}

int create_for_writing(const char* path) {
  int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC,
                  new_file_mode);
  return file < 0 ? no_file : file;
}

int create_parameter_file(const char* path, const file_rights& rights) {
  // Exclusive: whatever appeared under the name since the old file was
  // deleted is not followed or written into.
  int file = open(
      path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
      owner_only);
  if (file < 0) return no_file;
  if (!give_rights(file, rights)) {
    close(file);
    unlink(path);
    return no_file;
  }
  return file;
}

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  // Exclusive and owner-only: no one else's file, and no link, is ever
  // written into, and no one else reads the text.
  constexpr int flags =
      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int file = open(path, flags, owner_only);
  if (file < 0 && errno == EEXIST &&
      may_replace_workfile(path, parameter_path, update_path) &&
      unlink(path) == 0) {
    file = open(path, flags, owner_only);
  }
  if (file < 0) return no_file;
  // A name that did not exist may still be one of the run's files.
  struct stat made;
  if (fstat(file, &made) != 0 || is_same_file(made, parameter_path) ||
      is_same_file(made, update_path)) {
    close(file);
    unlink(path);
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
  if (put > 0) start_writeback(file, static_cast<unsigned>(put));
  return put < 0 ? -1 : static_cast<int>(put);
}

bool seek_to_start(int file) { return lseek(file, 0, SEEK_SET) == 0; }

bool commit_file(int file, const char* path) {
  return fsync(file) == 0 && commit_directory_of(path);
}

bool close_file(int file) { return close(file) == 0; }

bool delete_file(const char* path) { return unlink(path) == 0; }

clone_result clone_file(int from, int to) {
#ifdef FICLONE
  if (ioctl(to, FICLONE, from) == 0) return clone_result::cloned;
  // What a file system that does not clone, or not across these two
  // files, answers; anything else is a failure of the file system's own.
  if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL ||
      errno == ENOTTY) {
    return clone_result::refused;
  }
  return clone_result::failed;
#else
  (void)from;
  (void)to;
  return clone_result::refused;
#endif
}

int standard_output() { return STDOUT_FILENO; }

bool is_device(int file) {
  struct stat opened;
  return fstat(file, &opened) == 0 && S_ISCHR(opened.st_mode);
}

void* allocate(unsigned count) { return malloc(count); }

void release(void* block) { free(block); }

void exit_process(int status) { _exit(status); }

}  // namespace host
