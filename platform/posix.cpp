// SPDX-License-Identifier: MIT
// The host services on POSIX systems, through the POSIX file API. The
// parameter file is reached through a descriptor of its directory, held
// for the whole run, so that a directory of its path that changes in
// between redirects nothing.
#include <errno.h>
#include <fcntl.h>  // sync_file_range, with _GNU_SOURCE (g++'s default)
#include <limits.h>
#include <stdio.h>  // renameat2, with _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>     // FICLONE
#include <linux/magic.h>  // the file system types of statfs
#include <sys/vfs.h>
#endif

#include "platform/piece_store.h"
#include "platform/platform.h"

namespace host {

namespace {

constexpr mode_t owner_only = 0600;
constexpr mode_t access_bits = 0777;
constexpr mode_t group_bits = 0070;
constexpr mode_t group_and_other_bits = 0077;
constexpr mode_t other_bits = 0007;
constexpr mode_t owner_bits = 0700;
constexpr mode_t owner_read_write = 6;  // as the bits of an owner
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

constexpr long long nanoseconds_per_second = 1000000000;

long long nanoseconds_of(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * nanoseconds_per_second +
         time.tv_nsec;
}

// The time of a file's last change of any kind, to the nanosecond.
unsigned long long change_of(const struct stat& file) {
  return static_cast<unsigned long long>(nanoseconds_of(file.st_ctim));
}

// The time of the last write of a file's bytes, to the nanosecond.
unsigned long long modification_of(const struct stat& file) {
  return static_cast<unsigned long long>(nanoseconds_of(file.st_mtim));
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

void read_acl(int file, old_file& old) {
  ssize_t length =
      fgetxattr(file, acl_attribute, old.acl_bytes, sizeof old.acl_bytes);
  if (length >= 0) {
    old.acl_state = old_file::acl::held;
    old.acl_length = static_cast<unsigned>(length);
  } else if (errno == ENODATA || errno == ENOTSUP) {
    old.acl_state = old_file::acl::none;
  } else {
    old.acl_state = old_file::acl::unknown;  // too large, unreadable
  }
}

// The raw ACL: a version, then entries of a tag, the rights (read 4,
// write 2, execute 1) and an identity, all little-endian.
constexpr unsigned acl_header_size = 4;
constexpr unsigned acl_entry_size = 8;
constexpr unsigned acl_version = 2;
constexpr unsigned acl_owner_entry = 0x01;
constexpr unsigned acl_group_entry = 0x04;  // the file's own group
constexpr unsigned acl_mask_entry = 0x10;
constexpr unsigned acl_other_entry = 0x20;

unsigned read_le16(const unsigned char* at) { return at[0] | at[1] << 8; }

unsigned read_le32(const unsigned char* at) {
  return read_le16(at) | read_le16(at + 2) << 16;
}

void write_le16(unsigned char* at, unsigned value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

bool acl_is_whole(const old_file& old) {
  if (old.acl_length < acl_header_size) return false;
  if ((old.acl_length - acl_header_size) % acl_entry_size != 0) {
    return false;
  }
  return read_le32(old.acl_bytes) == acl_version;
}

// The rights of the ACL's entry of a tag; none where it has no such entry.
constexpr unsigned no_entry = ~0u;

unsigned acl_rights_of(const old_file& old, unsigned tag) {
  for (unsigned at = acl_header_size; at < old.acl_length;
       at += acl_entry_size) {
    if (read_le16(old.acl_bytes + at) == tag) {
      return read_le16(old.acl_bytes + at + 2) & 7u;
    }
  }
  return no_entry;
}

// What the old file's group could do, as the bits of others: from its
// ACL's own group entry, masked, where it has an ACL (the mode's group
// bits are then the mask); else from the mode. Nothing where the ACL
// cannot be read.
mode_t old_group_could(const old_file& old) {
  if (old.acl_state == old_file::acl::none) {
    return (old.mode & group_bits) >> 3;
  }
  if (old.acl_state != old_file::acl::held || !acl_is_whole(old)) {
    return 0;
  }
  unsigned group = acl_rights_of(old, acl_group_entry);
  if (group == no_entry) return 0;
  unsigned mask = acl_rights_of(old, acl_mask_entry);
  if (mask != no_entry) group &= mask;
  return group;
}

// The old file's ACL as the new file is to have it: its owner, group (or
// mask) and other entries as the bits say, so that the change of the mode
// that follows changes nothing, and the new group never holds the old
// group's rights, not even for a moment.
void limit_acl(const old_file& old, bool group_kept, mode_t permissions,
               unsigned char* acl) {
  memcpy(acl, old.acl_bytes, old.acl_length);
  bool masked = acl_rights_of(old, acl_mask_entry) != no_entry;
  for (unsigned at = acl_header_size; at < old.acl_length;
       at += acl_entry_size) {
    unsigned tag = read_le16(acl + at);
    unsigned char* bits = acl + at + 2;
    if (tag == acl_owner_entry) write_le16(bits, (permissions >> 6) & 7u);
    if (tag == acl_other_entry) write_le16(bits, permissions & 7u);
    if (tag == acl_mask_entry) write_le16(bits, (permissions >> 3) & 7u);
    bool group_as_bits = !masked || !group_kept;
    if (tag == acl_group_entry && group_as_bits) {
      write_le16(bits, (permissions >> 3) & 7u);
    }
  }
}

// The new file gets the old file's ACL, limited as its bits are, or none
// at all where the old one had none: a directory's default ACL adds
// nobody. Where that cannot be done, false: the caller then grants the
// group and others nothing.
bool give_acl(int file, const old_file& old, bool group_kept,
              mode_t permissions) {
  unsigned char acl[sizeof old.acl_bytes];
  switch (old.acl_state) {
    case old_file::acl::held:
      if (!acl_is_whole(old)) return false;
      limit_acl(old, group_kept, permissions, acl);
      return fsetxattr(file, acl_attribute, acl, old.acl_length, 0) == 0;
    case old_file::acl::none:
      if (fremovexattr(file, acl_attribute) == 0) return true;
      return errno == ENODATA || errno == ENOTSUP;
    case old_file::acl::unknown:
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
ownership give_owner(int file, const old_file& old) {
  struct stat made;
  if (fstat(file, &made) != 0) return {false, false, false};
  bool owner_kept = made.st_uid == old.owner;
  if (owner_kept && made.st_gid == old.group) return {true, true, true};
  if (fchown(file, old.owner, old.group) == 0) return {true, true, true};
  if (made.st_gid == old.group) return {true, owner_kept, true};
  bool group_given = fchown(file, static_cast<uid_t>(-1), old.group) == 0;
  return {true, owner_kept, group_given};
}

// What the old group held is no one's where the new file's group is
// another: its bits are dropped, and the others may do no more than the
// old group could, since its members are others now.
mode_t limit_group(const old_file& old, const rewrite_progress& progress,
                   mode_t permissions) {
  if (progress.group_kept) return permissions;
  mode_t group_could = old_group_could(old);
  return permissions & ~group_bits & ~(other_bits & ~group_could);
}

// Where the owner changed hands, the new owner (the caller) gets the
// access it had to the old file, never more; where the system did not
// tell, reading and writing. So no success leaves a file its caller
// cannot use.
mode_t limit_owner(const old_file& old, const rewrite_progress& progress,
                   mode_t permissions) {
  if (progress.owner_kept) return permissions;
  mode_t caller =
      old.caller_access_known ? old.caller_access : owner_read_write;
  if (caller == no_access) caller = owner_read_write;
  return (permissions & ~owner_bits) | caller << 6;
}

// The old file's access bits and ACL, limited where the owner or the
// group changed hands. Where the ACL cannot be kept, group and others get
// nothing.
bool give_access_bits(int file, const old_file& old,
                      const rewrite_progress& progress) {
  mode_t permissions = old.mode & access_bits;
  permissions = limit_owner(old, progress, permissions);
  permissions = limit_group(old, progress, permissions);
  if (!give_acl(file, old, progress.group_kept, permissions)) {
    permissions &= ~group_and_other_bits;
  }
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

// The marker of a rewrite in the parameter file's directory: made before
// the old file leaves its name, removed once the new one is whole. Where
// it stands, a run is rewriting a file of that folder, or died doing so,
// and the file under the name may be partial: a file system that
// keeps no modes (vfat, ntfs-3g, some FUSE file systems) shows a new file
// of mode 000 as readable, so the mode alone cannot tell.
constexpr char rewrite_marker[] = "TEMPSYSP.NEW";

// Whether the directory holds a marker: any entry of that name, whatever
// it is; unknown where it cannot be looked at.
enum class marker_state { absent, present, unknown };

marker_state rewrite_marker_in(int directory) {
  struct stat entry;
  if (fstatat(directory, rewrite_marker, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    return marker_state::present;
  }
  return errno == ENOENT ? marker_state::absent : marker_state::unknown;
}

// Removes the marker this run made, and puts that on the disk; a marker
// that is not the run's own (another's, made after this one went) is left.
// Nothing is told back: a marker that stays only refuses later runs, and
// no caller does anything else then.
void remove_rewrite_marker(int directory, rewrite_progress& progress) {
  if (!progress.marker_made) return;
  struct stat entry;
  if (fstatat(directory, rewrite_marker, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  if (entry.st_dev != progress.marker_device) return;
  if (entry.st_ino != progress.marker_node) return;
  if (unlinkat(directory, rewrite_marker, 0) != 0) return;
  progress.marker_made = false;
  // A directory that cannot be synced keeps the deletion when it can.
  [[maybe_unused]] bool synced = commit_directory(directory);
}

// Makes the marker, a new empty file of the run's own, and puts its entry
// on the disk; what it is is recorded in progress, so that only this one is
// ever removed. Where it stood already, or cannot be made, false. One
// that cannot be looked at once made stays: it might be another's by the
// time it is removed.
bool make_rewrite_marker(int directory, rewrite_progress& progress) {
  progress.marker_made = false;
  int marker =
      openat(directory, rewrite_marker,
             O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, no_access);
  if (marker < 0) return false;
  struct stat made;
  bool known = fstat(marker, &made) == 0;
  bool closed = close(marker) == 0;
  if (known) {
    progress.marker_made = true;
    progress.marker_device = made.st_dev;
    progress.marker_node = made.st_ino;
  }
  if (!known || !closed) {
    remove_rewrite_marker(directory, progress);
    return false;
  }
  if (!commit_directory(directory)) {
    remove_rewrite_marker(directory, progress);
    return false;
  }
  return true;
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

// Time stamps are taken from the kernel's coarse clock, in the file
// system's own steps: a file changed twice within one step keeps one
// stamp. No call reports the step, so it comes from the file system's
// type, else from the clock's tick. 0: the stamps come from another
// machine's clock (or the file system's own), which this clock cannot
// tell about.
constexpr long long unknown_tick = 10000000;  // the longest tick, 100 Hz

long long clock_tick() {
#ifdef CLOCK_REALTIME_COARSE
  struct timespec tick;
  if (clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0) {
    return nanoseconds_of(tick);
  }
#endif
  return unknown_tick;
}

// A file whose stamps are whole seconds lies on a file system that keeps
// no more (ext4 with small inodes, ext3, HFS+), whatever its type says.
bool has_whole_second_stamps(const struct stat& opened) {
  return opened.st_ctim.tv_nsec == 0 && opened.st_mtim.tv_nsec == 0;
}

long long stamp_step(int file, const struct stat& opened) {
  long long tick = clock_tick();
  if (has_whole_second_stamps(opened) && tick < nanoseconds_per_second) {
    tick = nanoseconds_per_second;
  }
#ifdef __linux__
  struct statfs system;
  if (fstatfs(file, &system) != 0) return tick;
  switch (system.f_type) {
    case MSDOS_SUPER_MAGIC:  // FAT keeps times in steps of 2 s
      return tick > 2 * nanoseconds_per_second ? tick
                                               : 2 * nanoseconds_per_second;
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
      return 0;
    default:
      break;
  }
#else
  (void)file;
#endif
  return tick;
}

// How long until a change made from now on carries another stamp than
// the file's: 0 where it does already, or where the stamp is ahead of
// this clock (skew, a clock set back), which no wait would mend.
long long wait_until_stamp_tells(const struct stat& opened, long long step) {
  if (step == 0) return 0;
  long long changed = nanoseconds_of(opened.st_ctim);
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  if (changed > nanoseconds_of(now)) return 0;
#ifdef CLOCK_REALTIME_COARSE
  // The clock the stamps are taken from, which lags behind by a tick.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return 0;
#endif
  long long left = changed + step - nanoseconds_of(now);
  return left > 0 ? left : 0;
}

// Sleeps until wait_until_stamp_tells has nothing left, a bounded number
// of sleeps (each as long as is left).
constexpr int stamp_sleeps = 1000;

void sleep_until_stamp_tells(const struct stat& opened, long long step) {
  for (int sleep = 0; sleep < stamp_sleeps; ++sleep) {
    long long left = wait_until_stamp_tells(opened, step);
    if (left == 0) return;
    struct timespec pause = {static_cast<time_t>(left / nanoseconds_per_second),
                             static_cast<long>(left % nanoseconds_per_second)};
    nanosleep(&pause, nullptr);
  }
}

// A file changed so lately that a second change could carry the same
// stamp is read only once that can no longer be: so any edit made after
// it is read shows in its change time. Waits again should it change in
// the wait, a bounded number of times; false where it cannot be looked at.
constexpr int stamp_waits = 20;

bool wait_out_fresh_change(int file, struct stat& opened) {
  long long step = stamp_step(file, opened);
  for (int wait = 0; wait < stamp_waits; ++wait) {
    sleep_until_stamp_tells(opened, step);
    unsigned long long waited_for = change_of(opened);
    if (fstat(file, &opened) != 0) return false;
    if (change_of(opened) == waited_for) return true;
  }
  return true;
}

// The file opened as the parameter file, as it is once any change made to
// it from now on would show: false where it may not be read as one.
bool is_readable_parameter_file(int file, const struct stat& named,
                                int workfile, struct stat& opened) {
  if (fstat(file, &opened) != 0) return false;
  if (!may_be_parameter_file(named, opened, workfile)) return false;
  return wait_out_fresh_change(file, opened);
}

// What the system answers about the caller's access to the file a name
// in a directory stands for.
enum class access_answer { granted, denied, unknown };

access_answer caller_may(int directory, const char* name, int how) {
  if (faccessat(directory, name, how, AT_EACCESS) == 0) {
    return access_answer::granted;
  }
  if (errno == EACCES || errno == EROFS) return access_answer::denied;
  return access_answer::unknown;  // a system that will not answer
}

// The access the caller has to the file just opened (its name stands for
// it then), as the bits of an owner: read 4, write 2, execute 1.
void learn_caller_access(int directory, const char* name, old_file& old,
                         bool& write_denied) {
  access_answer read = caller_may(directory, name, R_OK);
  access_answer write = caller_may(directory, name, W_OK);
  access_answer execute = caller_may(directory, name, X_OK);
  write_denied = write == access_answer::denied;
  old.caller_access_known = read != access_answer::unknown &&
                            write != access_answer::unknown &&
                            execute != access_answer::unknown;
  old.caller_access = (read == access_answer::granted ? 4u : 0u) |
                      (write == access_answer::granted ? 2u : 0u) |
                      (execute == access_answer::granted ? 1u : 0u);
}

// What the old file allows, and what its name stood for, as it was opened.
// Not to be rewritten: a file that nobody may write, or that this user
// may not. A system that will not answer leaves the first rule alone.
void learn_rights(int directory, const char* name, int file,
                  const struct stat& named, const struct stat& opened,
                  old_file& old) {
  bool write_denied = false;
  learn_caller_access(directory, name, old, write_denied);
  old.replacement_refused = (opened.st_mode & 0222) == 0 || write_denied;
  old.mode = opened.st_mode & access_bits;
  old.owner = opened.st_uid;
  old.group = opened.st_gid;
  old.name_device = named.st_dev;
  old.name_node = named.st_ino;
  old.named_by_link = S_ISLNK(named.st_mode);
  old.changed = change_of(opened);
  old.size = static_cast<unsigned long long>(opened.st_size);
  old.modified = modification_of(opened);
  read_acl(file, old);
}

}  // namespace

// Refused unless an ordinary file that grants some access (a file of mode
// 000 is one a run left partial), other than the file open as workfile
// however its path reaches it; refused, too, while the marker of a
// rewrite (TEMPSYSP.NEW, any entry of that name) stands in the directory,
// or where that cannot be looked at: a file system that keeps no modes
// shows a partial file as readable. Where its last change is so recent
// that a later one could carry the same time stamp, opened only once that
// can no longer be, so that any later edit shows.
int open_parameter_file(int directory, const char* path, int workfile,
                        old_file& old) {
  if (directory == no_file) return no_file;
  // A run of this folder is rewriting a file, or died doing so: what the
  // name holds may be partial.
  if (rewrite_marker_in(directory) != marker_state::absent) return no_file;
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
  if (!is_readable_parameter_file(file, named, workfile, opened)) {
    close(file);
    return no_file;
  }
  learn_rights(directory, name, file, named, opened, old);
  return file;
}

namespace {

// The same name for the same file, unchanged since it was read: an edit
// made meanwhile by someone else is not deleted with it.
bool name_stands_for_what_was_read(int directory, const char* name,
                                   const old_file& old) {
  struct stat named;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (named.st_dev != old.name_device) return false;
  if (named.st_ino != old.name_node) return false;
  if (S_ISLNK(named.st_mode) != old.named_by_link) return false;
  struct stat file;
  if (fstatat(directory, name, &file, 0) != 0) return false;
  if (change_of(file) != old.changed) return false;
  return static_cast<unsigned long long>(file.st_size) == old.size;
}

}  // namespace

namespace {

// The private name the old parameter file takes in its directory on its
// way out: a name no user file has, the run's own by its process number.
struct private_name {
  char text[32];
};

private_name private_name_of_run() {
  private_name name;
  snprintf(name.text, sizeof name.text, "TEMPSYSP.OLD.%ld",
           static_cast<long>(getpid()));
  return name;
}

// Whether a rename answered that the file system cannot rename without
// replacing (NFS, CIFS, some FUSE daemons), or the system that it has no
// such call.
bool is_refused_flag(int error) { return error == EINVAL || error == ENOSYS; }

// Renames from to to in directory where to is free; never replaces
// anything. The flag asks for that where the file system knows it;
// elsewhere a file made exclusively under the name reserves it, and the
// rename replaces only that reservation.
enum class rename_result { renamed, taken, failed };

rename_result rename_by_reservation(int directory, const char* from,
                                    const char* to) {
  int reserved =
      openat(directory, to,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
             no_access);
  if (reserved < 0) {
    return errno == EEXIST ? rename_result::taken : rename_result::failed;
  }
  rename_result done = rename_result::taken;
  if (name_stands_for(directory, to, reserved)) {
    bool renamed = renameat(directory, from, directory, to) == 0;
    done = renamed ? rename_result::renamed : rename_result::failed;
  }
  // A reservation that stayed one is removed while it is still the run's.
  if (done != rename_result::renamed &&
      name_stands_for(directory, to, reserved)) {
    unlinkat(directory, to, 0);
  }
  close(reserved);
  return done;
}

rename_result rename_without_replacing(int directory, const char* from,
                                       const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
    return rename_result::renamed;
  }
  if (errno == EEXIST) return rename_result::taken;
  if (!is_refused_flag(errno)) return rename_result::failed;
#endif
  return rename_by_reservation(directory, from, to);
}

// Whether the entry under the private name is the file that was read:
// the same file (or the same link), with the same size, last write, mode
// and owners. Its change time is not compared: the rename changes it.
bool aside_is_what_was_read(int directory, const char* aside,
                            const old_file& old) {
  struct stat entry;
  if (fstatat(directory, aside, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (entry.st_dev != old.name_device) return false;
  if (entry.st_ino != old.name_node) return false;
  if (S_ISLNK(entry.st_mode) != old.named_by_link) return false;
  // Deleting a link deletes no text: the file it leads to stays.
  if (old.named_by_link) return true;
  if (modification_of(entry) != old.modified) return false;
  if ((entry.st_mode & access_bits) != old.mode) return false;
  if (entry.st_uid != old.owner) return false;
  if (entry.st_gid != old.group) return false;
  return static_cast<unsigned long long>(entry.st_size) == old.size;
}

// Gives the file under the private name its name back, where the name is
// still free; where it was taken meanwhile, the file stays under the
// private name: false.
bool give_name_back(int directory, const char* aside, const char* name) {
#ifdef RENAME_NOREPLACE
  if (renameat2(directory, aside, directory, name, RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (!is_refused_flag(errno)) return false;
#endif
  // A second name made beside the first fails where the name is taken.
  if (linkat(directory, aside, directory, name, 0) != 0) return false;
  unlinkat(directory, aside, 0);
  return true;
}

// The old file given its name back, and then the marker removed; where it
// stays under the private name, the marker stays too, so that no run
// takes whatever holds the name for the text.
void give_name_back_unless_left(int directory, const char* aside,
                                const char* name, rewrite_progress& progress) {
  if (give_name_back(directory, aside, name)) {
    remove_rewrite_marker(directory, progress);
  }
}

}  // namespace

// The file first leaves its name for a private one, and is deleted only
// if that is the file that was read, else given its name back where the
// name is still free (or left under the private name, the marker with it,
// where it is not).
bool delete_parameter_file(int directory, const char* path, const old_file& old,
                           rewrite_progress& progress) {
  const char* name = name_in_directory(path);
  if (!name_stands_for_what_was_read(directory, name, old)) return false;
  // On the disk before the old file leaves its name: from then on until
  // the new file is whole, every later run of this folder is refused.
  if (!make_rewrite_marker(directory, progress)) return false;
  // The old file leaves its name only as itself: an edit saved under the
  // name in the meantime (a file renamed over it, an append) is not
  // deleted with it.
  private_name aside = private_name_of_run();
  if (rename_without_replacing(directory, name, aside.text) !=
      rename_result::renamed) {
    remove_rewrite_marker(directory, progress);
    return false;
  }
  if (!aside_is_what_was_read(directory, aside.text, old)) {
    give_name_back_unless_left(directory, aside.text, name, progress);
    return false;
  }
  if (unlinkat(directory, aside.text, 0) != 0) {
    give_name_back_unless_left(directory, aside.text, name, progress);
    return false;
  }
  return true;
}

// Of the old one's owner and group where the process may give them, and
// of mode 000 until give_access.
int create_parameter_file(int directory, const char* path, const old_file& old,
                          rewrite_progress& progress) {
  // Exclusive: whatever appeared under the name since the old file was
  // deleted is not followed or written into.
  const char* name = name_in_directory(path);
  int file =
      openat(directory, name,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
             no_access);
  if (file < 0) return no_file;
  ownership kept = give_owner(file, old);
  if (!kept.known) {
    if (name_stands_for(directory, name, file)) unlinkat(directory, name, 0);
    close(file);
    return no_file;
  }
  progress.owner_kept = kept.owner_kept;
  progress.group_kept = kept.group_kept;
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

// Where the owner or group could not be kept, the bits and ACL entries of
// what changed hands are limited (give_access_bits).
bool give_access(int file, int directory, const char*, const old_file& old,
                 rewrite_progress& progress) {
  if (!give_access_bits(file, old, progress)) return false;
  if (fsync(file) != 0) return false;
  // The new file is whole and open to those the old one was: the run has
  // succeeded. A marker that cannot be removed only refuses later runs,
  // until someone deletes it.
  remove_rewrite_marker(directory, progress);
  return true;
}

void close_file(int file) { close(file); }

// Its lock is held until the name is gone.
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

// The process's storage for the updates, as the heap is the process's.
piece_store pieces;

void* allocate(unsigned count) {
  return cut_piece(pieces, count, [](unsigned size) { return malloc(size); });
}

void release(void* block) {
  release_piece(pieces, block, [](void* heap_block) { free(heap_block); });
}

void exit_process(int status) { _exit(status); }

}  // namespace host
