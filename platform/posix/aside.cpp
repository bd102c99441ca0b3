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

// An empty file the run made, removed from where it stands while it is
// still the run's, and closed.
void drop_made_file(int directory, const char* name, int made) {
  if (name_stands_for(directory, name, made)) {
    remove_leftover(directory, name);
  }
  close_unwritten(made);
}

// Renames from to to in directory where to is free, by a file made
// exclusively under the name, which reserves it: the rename replaces only
// that reservation, where the name still stands for it.
bool rename_by_reservation(int directory, const char* from, const char* to) {
  int reserved = make_new_empty_file(directory, to);
  if (reserved < 0) return false;
  bool renamed = false;
  if (name_stands_for(directory, to, reserved)) {
    renamed = renameat(directory, from, directory, to) == 0;
  }
  // A reservation that stayed one is removed while it is still the run's.
  if (renamed) {
    close_unwritten(reserved);
  } else {
    drop_made_file(directory, to, reserved);
  }
  return renamed;
}

enum class swap { swapped, refused, failed };

swap exchange_names(int directory, const char* one, const char* other) {
#ifdef RENAME_EXCHANGE
  if (renameat2(directory, one, directory, other, RENAME_EXCHANGE) == 0) {
    return swap::swapped;
  }
  return is_refused_flag(errno) ? swap::refused : swap::failed;
#else
  (void)directory;
  (void)one;
  (void)other;
  return swap::refused;
#endif
}

}  // namespace

bool delete_old_file_aside(int directory, const char* aside,
                           const old_file& old) {
  if (!aside_is_what_was_read(directory, aside, old)) return false;
  return unlinkat(directory, aside, 0) == 0;
}

exchange_result replace_by_exchange(int directory, const char* name,
                                    const char* aside, const old_file& old,
                                    rewrite_progress& progress) {
  // The new file, made empty under the private name.
  int made = make_new_empty_file(directory, aside);
  if (made < 0) return exchange_result::as_it_was;
  swap swapped = exchange_names(directory, aside, name);
  if (swapped != swap::swapped) {
    drop_made_file(directory, aside, made);
    if (swapped == swap::refused) return exchange_result::refused;
    return exchange_result::as_it_was;
  }
  if (delete_old_file_aside(directory, aside, old)) {
    progress.exchanged = true;
    progress.exchanged_file = made;
    return exchange_result::replaced;
  }
  // Not the file that was read, or not deleted: the names exchanged back,
  // the new file then under the private name again.
  if (exchange_names(directory, aside, name) != swap::swapped) {
    close_unwritten(made);
    return exchange_result::left_aside;
  }
  drop_made_file(directory, aside, made);
  return exchange_result::as_it_was;
}

private_name private_name_of_run() {
  private_name name;
  snprintf(name.text, sizeof name.text, "TEMPSYSP.OLD.%ld",
           static_cast<long>(getpid()));
  return name;
}

// The flag asks for that where the file system knows it; elsewhere a
// reservation holds the name.
bool rename_without_replacing(int directory, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (!is_refused_flag(errno)) return false;
#endif
  return rename_by_reservation(directory, from, to);
}

// Whether the entry under the private name is the file that was read:
// the same file (or the same link), with the same size, last write, mode
// and owners. Its change time is not compared: the rename changes it.
bool aside_is_what_was_read(int directory, const char* aside,
                            const old_file& old) {
  // A writer's open under the lease: it may have written since the look.
  if (writer_came_meanwhile()) return false;
  struct stat entry;
  if (fstatat(directory, aside, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (entry.st_dev != old.name_device) return false;
  if (entry.st_ino != old.name_node) return false;
  if (S_ISLNK(entry.st_mode) != old.named_by_link) return false;
  // Deleting a link deletes no text: the file it leads to stays.
  if (old.named_by_link) return true;
  bool write_seen = modification_of(entry) != old.modified;
  if (write_seen && !may_stamp_renames_as_writes(directory, entry)) {
    return false;
  }
  if ((entry.st_mode & access_bits) != old.mode) return false;
  if (entry.st_uid != old.owner) return false;
  if (entry.st_gid != old.group) return false;
  return static_cast<unsigned long long>(entry.st_size) == old.size;
}

// The old file given its name back, where the name is still free, and
// then the marker removed; where it was taken meanwhile, the file stays
// under the private name, and the marker stays too, so that no run takes
// whatever holds the name for the text.
void give_name_back_unless_left(int directory, const char* aside,
                                const char* name, rewrite_progress& progress) {
  if (rename_without_replacing(directory, aside, name)) {
    remove_rewrite_marker(directory, progress);
  }
}

}  // namespace host::posix
