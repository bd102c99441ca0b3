// SPDX-License-Identifier: MIT
// Time stamps and change watching: a file changed so lately that a second
// change could carry the same stamp is read only once that can no longer
// be, so that any edit made after it is read shows in its change time.
#include <time.h>
#ifdef __linux__
#include <linux/magic.h>  // the file system types of statfs
#include <sys/vfs.h>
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
    pause_for(left);
  }
}

}  // namespace

// The time of a file's last change of any kind, to the nanosecond.
unsigned long long change_of(const struct stat& file) {
  return static_cast<unsigned long long>(nanoseconds_of(file.st_ctim));
}

// The time of the last write of a file's bytes, to the nanosecond.
unsigned long long modification_of(const struct stat& file) {
  return static_cast<unsigned long long>(nanoseconds_of(file.st_mtim));
}

// fusefat stamps a rename as a write of the file, in whole seconds: on
// a FUSE file system whose stamps are whole seconds, a last write no
// earlier than the file's last change may be the rename's own.
bool may_stamp_renames_as_writes(int directory, const struct stat& entry) {
#ifdef __linux__
  if (!has_whole_second_stamps(entry)) return false;
  struct statfs system;
  if (fstatfs(directory, &system) != 0) return false;
  return system.f_type == FUSE_SUPER_MAGIC;
#else
  (void)directory;
  (void)entry;
  return false;
#endif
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
