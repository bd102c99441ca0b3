// SPDX-License-Identifier: MIT
// The marker of a rewrite in the parameter file's directory: made before
// the old file leaves its name, removed once the new one is whole. Where
// it stands, a run is rewriting a file of that folder, or died doing so,
// and the file under the name may be partial: a file system that keeps no
// modes (vfat, ntfs-3g, some FUSE file systems) shows a new file of mode
// 000 as readable, so the mode alone cannot tell.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/host.h"

namespace host::posix {

namespace {

// The name is compared exactly: the other programs make it in upper case,
// and a file system that ignores case finds it in any.
constexpr char rewrite_marker[] = "TEMPSYSP.NEW";

}  // namespace

marker_state rewrite_marker_in(int directory) {
  struct stat entry;
  if (fstatat(directory, rewrite_marker, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    return marker_state::present;
  }
  return errno == ENOENT ? marker_state::absent : marker_state::unknown;
}

namespace {

// Deletes the marker this run made; a marker that is not the run's own
// (another's, made after this one went) is left. False where none was
// deleted.
bool delete_own_marker(int directory, rewrite_progress& progress) {
  if (!progress.marker_made) return false;
  struct stat entry;
  if (fstatat(directory, rewrite_marker, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (entry.st_dev != progress.marker_device) return false;
  if (entry.st_ino != progress.marker_node) return false;
  if (unlinkat(directory, rewrite_marker, 0) != 0) return false;
  progress.marker_made = false;
  return true;
}

}  // namespace

// Removes the marker this run made, and puts that on the disk. Nothing is
// told back: a marker that stays only refuses later runs, and no caller
// does anything else then.
void remove_rewrite_marker(int directory, rewrite_progress& progress) {
  if (delete_own_marker(directory, progress)) {
    commit_directory_when_it_can(directory);
  }
}

// The same, once the run has succeeded: the removal goes on the disk with
// the workfile's deletion.
void remove_rewrite_marker_at_the_end(int directory,
                                      rewrite_progress& progress) {
  if (delete_own_marker(directory, progress)) {
    leave_marker_removal_to_the_last_sync(directory, progress);
  }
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
  if (!commit_workfile_name_with(directory, progress)) {
    remove_rewrite_marker(directory, progress);
    return false;
  }
  return true;
}

}  // namespace host::posix
