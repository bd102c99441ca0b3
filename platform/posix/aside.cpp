// SPDX-License-Identifier: MIT
// The old parameter file's way out: it leaves its name for a private one,
// by a rename that never replaces anything, is checked there, and is given
// its name back where it is not the file that was read.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2, with _GNU_SOURCE
#include <unistd.h>

#include "platform/posix/host.h"

namespace host::posix {

namespace {

// Whether a rename answered that the file system cannot rename without
// replacing (NFS, CIFS, some FUSE daemons), or the system that it has no
// such call.
bool is_refused_flag(int error) {
  if (error == EINVAL) return true;
  return error == ENOSYS;
}

// Renames from to to in directory where to is free, by a file made
// exclusively under the name, which reserves it: the rename replaces only
// that reservation.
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
  bool still_reserved = done != rename_result::renamed &&
                        name_stands_for(directory, to, reserved);
  if (still_reserved) remove_leftover(directory, to);
  close_unwritten(reserved);
  return done;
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
  remove_leftover(directory, aside);
  return true;
}

}  // namespace

private_name private_name_of_run() {
  private_name name;
  snprintf(name.text, sizeof name.text, "TEMPSYSP.OLD.%ld",
           static_cast<long>(getpid()));
  return name;
}

// Never replaces anything: the flag asks for that where the file system
// knows it; elsewhere a reservation holds the name.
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

// The old file given its name back, and then the marker removed; where it
// stays under the private name, the marker stays too, so that no run
// takes whatever holds the name for the text.
void give_name_back_unless_left(int directory, const char* aside,
                                const char* name, rewrite_progress& progress) {
  if (give_name_back(directory, aside, name)) {
    remove_rewrite_marker(directory, progress);
  }
}

}  // namespace host::posix
