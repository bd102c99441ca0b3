// SPDX-License-Identifier: MIT
// I/O: the update file opened, reads and writes, the writeback started as the
// text is written, the commits that put files and names on the disk, closes,
// the clone of the workfile, and the standard output.
#include <errno.h>
#include <fcntl.h>  // sync_file_range, with _GNU_SOURCE (g++'s default)
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>     // FICLONE
#include <linux/magic.h>  // the file system types of statfs
#include <sys/vfs.h>
#endif

#include "platform/posix/host.h"

namespace host::posix {

namespace {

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
  [[maybe_unused]] int hinted =
      sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)count;
#endif
}

bool hold_same_file(int one, int other) {
  struct stat first;
  if (fstat(one, &first) != 0) return false;
  struct stat second;
  if (fstat(other, &second) != 0) return false;
  return is_same_file(first, second);
}

// Puts fresh under file's number; the descriptor that was there, and the
// lock it holds, stay open under another to the process end.
bool move_over(int fresh, int file) {
  int kept = fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return false;
  return dup3(fresh, file, O_CLOEXEC) == file;
}

// The same file opened anew for reading, under the same number.
bool read_through_new_descriptor(int file) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", file);
  int fresh = openat(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fresh < 0) return false;
  bool moved = false;
  if (hold_same_file(fresh, file)) moved = move_over(fresh, file);
  close_unwritten(fresh);
  return moved;
}

}  // namespace

bool is_on_fuse(int file) {
#ifdef __linux__
  struct statfs system;
  if (fstatfs(file, &system) != 0) return false;
  return system.f_type == FUSE_SUPER_MAGIC;
#else
  (void)file;
  return false;
#endif
}

bool commit_directory(int directory) {
  if (fsync(directory) == 0) return true;
  return errno == EINVAL;
}

bool commit_current_directory() {
  int directory = openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  bool done = commit_directory(directory);
  close_unwritten(directory);
  return done;
}

namespace {

bool is_current_directory(int directory) {
  return name_stands_for(AT_FDCWD, ".", directory);
}

}  // namespace

bool commit_workfile_name_with(int directory, rewrite_progress& progress) {
  if (!progress.workfile_name_unsynced) return true;
  if (is_current_directory(directory)) {
    progress.workfile_name_unsynced = false;
    return true;
  }
  if (!commit_current_directory()) return false;
  progress.workfile_name_unsynced = false;
  return true;
}

void leave_marker_removal_to_the_last_sync(int directory,
                                           rewrite_progress& progress) {
  progress.marker_removal_unsynced = true;
  progress.marker_removal_folder = directory;
}

void commit_directory_when_it_can(int directory) {
  [[maybe_unused]] bool committed = commit_directory(directory);
}

void commit_current_directory_when_it_can() {
  [[maybe_unused]] bool committed = commit_current_directory();
}

}  // namespace host::posix

namespace host {

using namespace posix;

int open_for_reading(const char* path) {
  int file = openat(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  return file < 0 ? no_file : file;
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

// fusefat reads back, through the descriptor that wrote a file, bytes it
// never wrote (zeros), where a new descriptor reads what was written: on
// FUSE the file is read from its start through a descriptor of its own,
// opened anew, and the one that wrote it is kept open for its lock.
bool seek_to_start(int file) {
  if (lseek(file, 0, SEEK_SET) != 0) return false;
  if (!is_on_fuse(file)) return true;
  return read_through_new_descriptor(file);
}

bool commit_file(int file, int directory, const char* path,
                 rewrite_progress& progress) {
  if (fsync(file) != 0) return false;
  if (directory == current_directory) {
    // The workfile: its name goes on the disk with the marker's, before
    // the old file leaves its name (commit_workfile_name_with). Until
    // then the old file is whole under its own.
    progress.workfile_name_unsynced = true;
    return name_stands_for(AT_FDCWD, path, file);
  }
  if (!commit_directory(directory)) return false;
  return name_stands_for(directory, name_in_directory(path), file);
}

// Closing reports nothing: what was written has been committed before.
void close_file(int file) { close_unwritten(file); }

// Its lock is held until the name is gone: no other run takes the file.
void close_and_delete(int file, const char* name,
                      const rewrite_progress& progress) {
  if (name_stands_for(AT_FDCWD, name, file)) remove_leftover(AT_FDCWD, name);
  close_unwritten(file);
  commit_current_directory_when_it_can();
  // The marker's removal, where it was in another folder.
  if (!progress.marker_removal_unsynced) return;
  int marker_folder = progress.marker_removal_folder;
  if (is_current_directory(marker_folder)) return;
  commit_directory_when_it_can(marker_folder);
}

clone_result clone_file(int from, int to) {
#ifdef FICLONE
  if (ioctl(to, FICLONE, from) == 0) return clone_result::cloned;
  // What a file system that does not clone, or not across these two
  // files, answers; anything else is a failure of the file system's own.
  switch (errno) {
    case EOPNOTSUPP:
    case EXDEV:
    case EINVAL:
    case ENOTTY:
      return clone_result::refused;
    default:
      return clone_result::failed;
  }
#else
  (void)from;
  (void)to;
  return clone_result::refused;
#endif
}

int standard_output() { return STDOUT_FILENO; }

bool is_device(int file) {
  struct stat opened;
  if (fstat(file, &opened) != 0) return false;
  return S_ISCHR(opened.st_mode);
}

}  // namespace host
