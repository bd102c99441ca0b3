// SPDX-License-Identifier: MIT
// Time stamps and change watching: from before its first read until it
// has left its name, the old file is watched by a read lease, which any
// other process's open for writing breaks; where the lease is not had, or
// the file system may see writes made beside it, a file changed so lately
// that a second change could carry the same stamp is read only once that
// can no longer be, so that any edit made after it is read shows in its
// change time.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>  // the file system types of statfs
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include "platform/posix/host.h"

namespace host::posix {

namespace {

constexpr long long nanoseconds_per_second = 1000000000;

long long nanoseconds_of(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * nanoseconds_per_second +
         time.tv_nsec;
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
  if (opened.st_ctim.tv_nsec != 0) return false;
  return opened.st_mtim.tv_nsec == 0;
}

// The old file's duplicate descriptor under the read lease, or -1; and
// whether a writer's open broke the lease. Written by the signal's
// handler, too.
volatile sig_atomic_t watched = -1;
volatile sig_atomic_t writer_came = 0;

// A writer's open waits for the lease: it is let go of at once, straight
// through the system call (a handler calls nothing else), and the file
// counts as changed.
void on_lease_break(int, siginfo_t* info, void*) {
  if (watched < 0 || info->si_fd != watched) return;
  syscall(SYS_fcntl, info->si_fd, F_SETLEASE, F_UNLCK);
  writer_came = 1;
}

bool is_watched() { return watched >= 0; }

long long stamp_step(int file, const struct stat& opened) {
  long long tick = clock_tick();
  if (has_whole_second_stamps(opened) && tick < nanoseconds_per_second) {
    tick = nanoseconds_per_second;
  }
#ifdef __linux__
  struct statfs system;
  if (fstatfs(file, &system) != 0) return tick;
  switch (system.f_type) {
    // The kernel's own local file systems, where every write to the file
    // goes through this kernel: under the lease, a writer's open shows,
    // and no stamp need be waited for.
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case EXFAT_SUPER_MAGIC:
      if (is_watched()) return 0;
      // exFAT keeps times in steps of 10 ms.
      if (system.f_type == EXFAT_SUPER_MAGIC && tick < 10000000) {
        return 10000000;
      }
      return tick;
    case MSDOS_SUPER_MAGIC:  // FAT keeps times in steps of 2 s
      if (is_watched()) return 0;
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
    pause_for(left);
  }
}

}  // namespace

void watch_for_writers(int file) {
  struct sigaction action = {};
  action.sa_sigaction = on_lease_break;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(SIGIO, &action, nullptr) != 0) return;
  // A duplicate of the run's own, kept to the end of the watch: the lease
  // lasts while the run's reading descriptor is closed.
  int kept = fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return;
  // The signal tells which descriptor's lease is broken.
  if (fcntl(kept, F_SETSIG, SIGIO) != 0) {
    close_unwritten(kept);
    return;
  }
  watched = kept;
  if (fcntl(kept, F_SETLEASE, F_RDLCK) == 0) return;
  watched = -1;
  close_unwritten(kept);
}

bool writer_came_meanwhile() {
  if (!is_watched()) return false;
  if (writer_came) return true;
  // A break under way, its signal not yet here.
  return fcntl(watched, F_GETLEASE) != F_RDLCK;
}

bool read_watched_acl(void* into, unsigned size, long& length) {
  if (!is_watched()) return false;
  length = fgetxattr(watched, "system.posix_acl_access", into, size);
  return true;
}

void stop_watching() {
  if (!is_watched()) return;
  int kept = watched;
  watched = -1;
  [[maybe_unused]] int refused = fcntl(kept, F_SETLEASE, F_UNLCK);
  close_unwritten(kept);
}

// The time of a file's last change of any kind, to the nanosecond.
unsigned long long change_of(const struct stat& file) {
  return static_cast<unsigned long long>(nanoseconds_of(file.st_ctim));
}

// The time of the last write of a file's bytes, to the nanosecond.
unsigned long long modification_of(const struct stat& file) {
  return static_cast<unsigned long long>(nanoseconds_of(file.st_mtim));
}

// fusefat stamps a rename as a write of the file, in whole seconds: on
// a FUSE file system whose stamps are whole seconds, a last write that
// changed since the read may be the rename's own, and the file's size,
// mode and owners decide alone.
bool may_stamp_renames_as_writes(int directory, const struct stat& entry) {
  if (!has_whole_second_stamps(entry)) return false;
  return is_on_fuse(directory);
}

void pause_for(long long nanoseconds) {
  struct timespec pause = {
      static_cast<time_t>(nanoseconds / nanoseconds_per_second),
      static_cast<long>(nanoseconds % nanoseconds_per_second)};
  [[maybe_unused]] int cut_short = nanosleep(&pause, nullptr);
}

// Waits again should the file change in the wait, a bounded number of
// times.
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

}  // namespace host::posix
