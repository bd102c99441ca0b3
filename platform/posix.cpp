// SPDX-License-Identifier: MIT
// The host services on POSIX systems, through the POSIX file API. The
// parameter file is reached through a descriptor of its directory, held
// for the whole run, so that a directory of its path that changes in
// between redirects nothing.
#include <errno.h>
#include <fcntl.h>  // sync_file_range, with _GNU_SOURCE (g++'s default)
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>  // FICLONE
#endif

#include "platform/platform.h"

namespace host {

namespace {

constexpr mode_t owner_only = 0600;
constexpr mode_t access_bits = 0777;
constexpr mode_t group_bits = 0070;
constexpr mode_t group_and_other_bits = 0077;
constexpr mode_t other_bits = 0007;
constexpr mode_t no_access = 0;

// The last element of a path: the name the file has in its directory.
const char* name_in_directory(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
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

// The time of a file's last change of any kind, to the nanosecond.
unsigned long long change_of(const struct stat& file) {
  return static_cast<unsigned long long>(file.st_ctim.tv_sec) * 1000000000u +
         static_cast<unsigned long long>(file.st_ctim.tv_nsec);
}

bool is_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_same_file(const struct stat& known, const char* path) {
  struct stat named;
  return path != nullptr && fstatat(AT_FDCWD, path, &named, 0) == 0 &&
         is_same_file(known, named);
}

// Whether name, in directory, still stands for the file open as file (a
// name that has become a link or anything else does not).
bool name_stands_for(int directory, const char* name, int file) {
  struct stat named;
  struct stat opened;
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(file, &opened) == 0 && is_same_file(named, opened);
}

// Taking a lock without waiting: locked; busy where another process
// holds it; no_locks where the file system keeps none (some network file
// systems), where runs cannot exclude each other and go on.
enum class lock_result { locked, busy, no_locks };

lock_result take_lock(int file) {
  for (;;) {
    if (flock(file, LOCK_EX | LOCK_NB) == 0) return lock_result::locked;
    if (errno == EWOULDBLOCK) return lock_result::busy;
    if (errno != EINTR) return lock_result::no_locks;
  }
}

// Anyone who may read a directory may lock it: a run waits this long for
// another, lest such a lock hang every run there.
constexpr long lock_wait_ms = 30000;
constexpr long lock_poll_ms = 25;

lock_result wait_for_lock(int file) {
  for (long waited = 0;; waited += lock_poll_ms) {
    lock_result got = take_lock(file);
    if (got != lock_result::busy) return got;
    if (waited >= lock_wait_ms) return got;
    struct timespec pause = {0, lock_poll_ms * 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Whether an old workfile, opened as itself, may be replaced: empty,
// ordinary, the caller's own and known by this one name, and neither of
// the files the run works on.
bool is_replaceable_workfile(const struct stat& found,
                             const char* parameter_path,
                             const char* update_path) {
  if (!S_ISREG(found.st_mode)) return false;
  if (found.st_size != 0) return false;
  if (found.st_uid != geteuid()) return false;
  if (found.st_nlink != 1) return false;
  if (names_same_file(found, parameter_path)) return false;
  if (names_same_file(found, update_path)) return false;
  return true;
}

bool remove_if_replaceable(int old, const char* path,
                           const char* parameter_path,
                           const char* update_path) {
  struct stat found;
  if (fstat(old, &found) != 0) return false;
  if (!is_replaceable_workfile(found, parameter_path, update_path)) {
    return false;
  }
  if (take_lock(old) == lock_result::busy) return false;
  if (!name_stands_for(AT_FDCWD, path, old)) return false;
  return unlinkat(AT_FDCWD, path, 0) == 0;
}

// Removes an old workfile that may be replaced and that no other run
// holds. Its lock is held until the name is gone, so that no run that has
// locked its own new workfile ever loses it this way.
bool remove_old_workfile(const char* path, const char* parameter_path,
                         const char* update_path) {
  int old = openat(AT_FDCWD, path,
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old < 0) return false;
  bool removed = remove_if_replaceable(old, path, parameter_path, update_path);
  close(old);
  return removed;
}

// The old file's access ACL, read as the raw attribute when the parameter
// file is opened.
constexpr char acl_attribute[] = "system.posix_acl_access";

void read_acl(int file, posix_rights& rights) {
  ssize_t length =
      fgetxattr(file, acl_attribute, rights.acl_bytes, sizeof rights.acl_bytes);
  if (length >= 0) {
    rights.acl_state = posix_rights::acl::held;
    rights.acl_length = static_cast<unsigned>(length);
  } else if (errno == ENODATA || errno == ENOTSUP) {
    rights.acl_state = posix_rights::acl::none;
  } else {
    rights.acl_state = posix_rights::acl::unknown;  // too large, unreadable
  }
}

// The new file gets the old file's ACL, or none at all where the old one
// had none: a directory's default ACL adds nobody. Where that cannot be
// done, false: the caller then grants the group and others nothing.
bool give_acl(int file, const posix_rights& rights) {
  switch (rights.acl_state) {
    case posix_rights::acl::held:
      return fsetxattr(file, acl_attribute, rights.acl_bytes, rights.acl_length,
                       0) == 0;
    case posix_rights::acl::none:
      if (fremovexattr(file, acl_attribute) == 0) return true;
      return errno == ENODATA || errno == ENOTSUP;
    case posix_rights::acl::unknown:
      break;
  }
  return false;
}

// What the new file kept of the old one's owner and group.
struct ownership {
  bool known;  // false: the new file could not be looked at
  bool owner_kept;
  bool group_kept;
};

// Gives a new file the old file's owner and group, where it may: only a
// privileged process may give a file away; a member of the old group may
// still give it that group. A refusal fails nothing: the access step
// limits what changed hands.
ownership give_owner(int file, const file_rights& rights) {
  struct stat made;
  if (fstat(file, &made) != 0) return {false, false, false};
  bool owner_kept = made.st_uid == rights.owner;
  if (owner_kept && made.st_gid == rights.group) return {true, true, true};
  if (fchown(file, rights.owner, rights.group) == 0) return {true, true, true};
  if (made.st_gid == rights.group) return {true, owner_kept, true};
  bool group_given = fchown(file, static_cast<uid_t>(-1), rights.group) == 0;
  return {true, owner_kept, group_given};
}

// The old file's access bits, for a file that has its owner. Where the
// group could not be kept, its bits are dropped and the others may do no
// more than the old group could: the old group's members are others now.
// Where the ACL cannot be kept, group and others get nothing.
bool give_access_bits(int file, const file_rights& rights) {
  mode_t permissions = rights.permissions & access_bits;
  if (!rights.posix.group_kept) {
    mode_t group_could = (permissions & group_bits) >> 3;
    permissions &= ~group_bits & ~(other_bits & ~group_could);
  }
  if (!give_acl(file, rights.posix)) permissions &= ~group_and_other_bits;
  return fchmod(file, permissions) == 0;
}

// A file system that cannot sync a directory keeps its entries by itself.
bool commit_directory(int directory) {
  return fsync(directory) == 0 || errno == EINVAL;
}

bool commit_current_directory() {
  int directory = openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  bool done = commit_directory(directory);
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

int hold_parameter_directory(const char* path) {
  char name[PATH_MAX];
  if (!directory_of(path, name)) return no_file;
  // Reading is all a lock needs: a directory one may search but not list
  // cannot be held, and the parameter file is then not opened.
  int directory = openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return no_file;
  if (wait_for_lock(directory) == lock_result::busy) {
    close(directory);
    return directory_busy;
  }
  return directory;  // held, and locked where locks are kept, to the end
}

int open_for_reading(const char* path) {
  int file = openat(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  return file < 0 ? no_file : file;
}

namespace {

// Whether the file opened under a name may be read as the parameter file.
bool may_be_parameter_file(const struct stat& named, const struct stat& opened,
                           int workfile) {
  if (!S_ISREG(opened.st_mode)) return false;
  // A file that grants no access at all is a parameter file that a run
  // left partial, or nobody's to rewrite.
  if ((opened.st_mode & access_bits) == no_access) return false;
  struct stat work;
  if (fstat(workfile, &work) != 0) return false;
  if (is_same_file(opened, work)) return false;
  // What was opened is what was looked up, unless a link led to it.
  if (S_ISLNK(named.st_mode)) return true;
  return is_same_file(named, opened);
}

// Not to be rewritten: a file that nobody may write, or that this user
// may not. A system that will not answer leaves the first rule alone.
bool is_read_only(int directory, const char* name, const struct stat& opened) {
  if ((opened.st_mode & 0222) == 0) return true;
  if (faccessat(directory, name, W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EROFS;
}

// What the old file allows, and what its name stood for, as it was opened.
void learn_rights(int directory, const char* name, int file,
                  const struct stat& named, const struct stat& opened,
                  file_rights& rights) {
  rights.read_only = is_read_only(directory, name, opened);
  rights.permissions = opened.st_mode & access_bits;
  rights.owner = opened.st_uid;
  rights.group = opened.st_gid;
  rights.device = named.st_dev;
  rights.node = named.st_ino;
  rights.named_by_link = S_ISLNK(named.st_mode);
  rights.changed = change_of(opened);
  rights.size = static_cast<unsigned long long>(opened.st_size);
  read_acl(file, rights.posix);
}

}  // namespace

int open_parameter_file(int directory, const char* path, int workfile,
                        file_rights& rights) {
  if (directory == no_file) return no_file;
  const char* name = name_in_directory(path);
  struct stat named;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return no_file;
  }
  // Without waiting, should the name be a FIFO or a device: it is refused
  // below. Reads of an ordinary file never wait, so the flag can stay.
  int file =
      openat(directory, name, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return no_file;
  struct stat opened;
  if (fstat(file, &opened) != 0 ||
      !may_be_parameter_file(named, opened, workfile)) {
    close(file);
    return no_file;
  }
  learn_rights(directory, name, file, named, opened, rights);
  return file;
}

namespace {

// The same name for the same file, unchanged since it was read: an edit
// made meanwhile by someone else is not deleted with it.
bool name_stands_for_what_was_read(int directory, const char* name,
                                   const file_rights& rights) {
  struct stat named;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (named.st_dev != rights.device) return false;
  if (named.st_ino != rights.node) return false;
  if (S_ISLNK(named.st_mode) != rights.named_by_link) return false;
  struct stat file;
  if (fstatat(directory, name, &file, 0) != 0) return false;
  if (change_of(file) != rights.changed) return false;
  return static_cast<unsigned long long>(file.st_size) == rights.size;
}

}  // namespace

bool delete_parameter_file(int directory, const char* path,
                           const file_rights& rights) {
  const char* name = name_in_directory(path);
  if (!name_stands_for_what_was_read(directory, name, rights)) return false;
  return unlinkat(directory, name, 0) == 0;
}

int create_parameter_file(int directory, const char* path,
                          file_rights& rights) {
  // Exclusive: whatever appeared under the name since the old file was
  // deleted is not followed or written into.
  const char* name = name_in_directory(path);
  int file =
      openat(directory, name,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
             no_access);
  if (file < 0) return no_file;
  ownership kept = give_owner(file, rights);
  if (!kept.known) {
    if (name_stands_for(directory, name, file)) unlinkat(directory, name, 0);
    close(file);
    return no_file;
  }
  rights.posix.owner_kept = kept.owner_kept;
  rights.posix.group_kept = kept.group_kept;
  return file;
}

namespace {

// Whether the workfile just made is still the run's own. Locked at once,
// so that no other run takes it for an old one. Where another run holds
// the lock or has the name already, that run is in the middle of
// replacing it, and it is left to that run.
bool is_still_own_workfile(int file, const char* path) {
  if (take_lock(file) == lock_result::busy) return false;
  return name_stands_for(AT_FDCWD, path, file);
}

// A name that did not exist may still be one of the run's files.
bool is_one_of_the_run_files(int file, const char* parameter_path,
                             const char* update_path) {
  struct stat made;
  if (fstat(file, &made) != 0) return true;
  if (names_same_file(made, parameter_path)) return true;
  return names_same_file(made, update_path);
}

}  // namespace

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  // Exclusive and owner-only: no one else's file, and no link, is ever
  // written into, and no one else reads the text.
  constexpr int flags =
      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int file = openat(AT_FDCWD, path, flags, owner_only);
  if (file < 0 && errno == EEXIST &&
      remove_old_workfile(path, parameter_path, update_path)) {
    file = openat(AT_FDCWD, path, flags, owner_only);
  }
  if (file < 0) return no_file;
  if (!is_still_own_workfile(file, path)) {
    close(file);
    return no_file;
  }
  if (is_one_of_the_run_files(file, parameter_path, update_path)) {
    unlinkat(AT_FDCWD, path, 0);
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
  if (put > 0) start_writeback(file, static_cast<unsigned>(put));
  return put < 0 ? -1 : static_cast<int>(put);
}

bool seek_to_start(int file) { return lseek(file, 0, SEEK_SET) == 0; }

bool commit_file(int file, int directory, const char* path) {
  if (directory == current_directory) {
    return fsync(file) == 0 && commit_current_directory() &&
           name_stands_for(AT_FDCWD, path, file);
  }
  return fsync(file) == 0 && commit_directory(directory) &&
         name_stands_for(directory, name_in_directory(path), file);
}

bool give_access(int file, const file_rights& rights) {
  return give_access_bits(file, rights) && fsync(file) == 0;
}

void close_file(int file) { close(file); }

void close_and_delete(int file, const char* name) {
  // The lock is held until the name is gone: no other run takes the file.
  if (name_stands_for(AT_FDCWD, name, file)) unlinkat(AT_FDCWD, name, 0);
  close(file);
  commit_current_directory();
}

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
