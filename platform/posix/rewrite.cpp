// SPDX-License-Identifier: MIT
// The rewrite of the parameter file: opened for reading, as it is once
// any later edit would show; deleted only as what was read, the marker
// made first; made anew, exclusively and granting nothing; given the old
// file's access once whole, and the marker removed.
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/host.h"

namespace host::posix {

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

// The file opened as the parameter file, as it is once any change made to
// it from now on would show: false where it may not be read as one.
bool is_readable_parameter_file(int file, const struct stat& named,
                                int workfile, struct stat& opened) {
  if (fstat(file, &opened) != 0) return false;
  if (!may_be_parameter_file(named, opened, workfile)) return false;
  watch_for_writers(file);
  return wait_out_fresh_change(file, opened);
}

// The same name for the same file, unchanged since it was read: an edit
// made meanwhile by someone else is not deleted with it. No writer came
// under the lease; the change time tells where no lease was had; its
// mode, owners and ACL, read again, tell metadata edits without stamps.
bool name_stands_for_what_was_read(int directory, const char* name,
                                   const old_file& old) {
  if (writer_came_meanwhile()) return false;
  struct stat named;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (named.st_dev != old.name_device) return false;
  if (named.st_ino != old.name_node) return false;
  if (S_ISLNK(named.st_mode) != old.named_by_link) return false;
  struct stat file;
  if (fstatat(directory, name, &file, 0) != 0) return false;
  if (change_of(file) != old.changed) return false;
  if (static_cast<unsigned long long>(file.st_size) != old.size) return false;
  if ((file.st_mode & access_bits) != old.mode) return false;
  if (file.st_uid != old.owner) return false;
  if (file.st_gid != old.group) return false;
  return acl_is_as_read(old);
}

// The file first leaves its name for a private one (or, where others may
// write in the folder, takes the new file's by an exchange), and is
// deleted only if that is the file that was read.
bool delete_as_read(int directory, const char* path, const old_file& old,
                    rewrite_progress& progress) {
  const char* name = name_in_directory(path);
  // Where others may write in the folder, one of them could take the name
  // in the moment it is free: it never is, where names can be exchanged.
  // Asked first, so that only the rename follows the name's check.
  bool shared = others_may_write(directory);
  // On the disk before the old file leaves its name: from then on until
  // the new file is whole, every later run of this folder is refused.
  if (!make_rewrite_marker(directory, progress)) return false;
  // Looked at once the marker's own calls are done, so that only the
  // rename comes between this look and the old file's leaving its name.
  if (!name_stands_for_what_was_read(directory, name, old)) {
    remove_rewrite_marker(directory, progress);
    return false;
  }
  // The old file leaves its name only as itself: an edit saved under the
  // name in the meantime (a file renamed over it, an append) is not
  // deleted with it.
  private_name aside = private_name_of_run();
  if (shared) {
    switch (replace_by_exchange(directory, name, aside.text, old, progress)) {
      case exchange_result::replaced:
        return true;
      case exchange_result::as_it_was:
        remove_rewrite_marker(directory, progress);
        return false;
      case exchange_result::left_aside:
        return false;
      case exchange_result::refused:
        break;  // deleted, and made anew, as elsewhere
    }
  }
  if (!rename_without_replacing(directory, name, aside.text)) {
    remove_rewrite_marker(directory, progress);
    return false;
  }
  if (!delete_old_file_aside(directory, aside.text, old)) {
    give_name_back_unless_left(directory, aside.text, name, progress);
    return false;
  }
  return true;
}

}  // namespace

}  // namespace host::posix

namespace host {

using namespace posix;

// Refused unless an ordinary file that grants some access (a file of mode
// 000 is one a run left partial), other than the file open as workfile
// however its path reaches it; refused, too, while the marker of a
// rewrite (TEMPSYSP.NEW, any entry of that name) stands in the directory,
// or where that cannot be looked at: a file system that keeps no modes
// shows a partial file as readable. Watched for writers by a read lease
// from before its first read; where that is not had, or the file system
// may not see every write, and its last change is so recent that a later
// one could carry the same time stamp, opened only once that can no longer
// be, so that any later edit shows.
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
    close_unwritten(file);
    return no_file;
  }
  learn_rights(directory, name, file, named, opened, old);
  return file;
}

// The file first leaves its name for a private one, and is deleted only
// if that is the file that was read, else given its name back where the
// name is still free (or left under the private name, the marker with it,
// where it is not).
bool delete_parameter_file(int directory, const char* path, const old_file& old,
                           rewrite_progress& progress) {
  bool deleted = delete_as_read(directory, path, old, progress);
  // The old file has left its name, or stays: the watch ends.
  stop_watching();
  return deleted;
}

// Of the old one's owner and group where the process may give them, and
// of mode 000 until give_access: the file that took the old one's name
// in the exchange, or one made now.
int create_parameter_file(int directory, const char* path, const old_file& old,
                          rewrite_progress& progress) {
  // Exclusive: whatever appeared under the name since the old file was
  // deleted is not followed or written into.
  const char* name = name_in_directory(path);
  int file = progress.exchanged ? progress.exchanged_file
                                : make_new_empty_file(directory, name);
  if (file < 0) return no_file;
  ownership kept = give_owner(file, old);
  if (!kept.known) {
    if (name_stands_for(directory, name, file))
      remove_leftover(directory, name);
    close_unwritten(file);
    return no_file;
  }
  progress.owner_kept = kept.owner_kept;
  progress.group_kept = kept.group_kept;
  // Nobody else writes into the partial file: an append waits for the
  // whole text, and lands after it.
  take_write_lease(file);
  return file;
}

// Where the owner or group could not be kept, the bits and ACL entries of
// what changed hands are limited (give_access_bits). The rights first,
// then the one sync of the new file and its folder (commit_file): a crash
// before that leaves a file the marker, durable since before the old
// file went, marks as partial.
bool give_access(int file, int directory, const char* path, const old_file& old,
                 rewrite_progress& progress) {
  if (!give_access_bits(file, old, progress)) return false;
  let_go_of_lease(file);
  if (!commit_file(file, directory, path, progress)) return false;
  // The new file is whole and open to those the old one was: the run has
  // succeeded. A marker that cannot be removed only refuses later runs,
  // until someone deletes it; one whose removal a crash undoes, too.
  remove_rewrite_marker_at_the_end(directory, progress);
  return true;
}

}  // namespace host
