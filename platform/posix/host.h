// SPDX-License-Identifier: MIT
// The host services on POSIX systems, through the POSIX file API. The
// parameter file is reached through a descriptor of its directory, held
// for the whole run, so that a directory of its path that changes in
// between redirects nothing.
//
// The rooms of this host, one topic each:
//   host.h       this map; what the rooms share (namespace host::posix)
//   records.h    the run's two records: what the open learned about the
//                old file, and how far the rewrite has come
//   names.cpp    names and identity: a path's last element and directory,
//                whether a name still stands for a file, removing a
//                leftover by name
//   stamps.cpp   time stamps and change watching: the wait until any later
//                edit of the opened file shows in its change time
//   rights.cpp   rights: the caller's access, the ACL codec, the owner and
//                group given to the new file, the limits of what changed
//                hands
//   lock.cpp     the turn: the lock on the parameter file's directory, and
//                the new file's write lease while it is partial
//   workfile.cpp the workfile: made exclusively, an empty old one replaced
//   marker.cpp   the rewrite's marker TEMPSYSP.NEW: looked for, made,
//                removed
//   aside.cpp    the old file's way out: its private name, the rename that
//                never replaces, the check under that name, the name given
//                back
//   rewrite.cpp  the rewrite: the parameter file opened, deleted, made
//                anew, given its access
//   io.cpp       I/O: reads, writes, writeback, commits, closes, clones,
//                the standard output
//   storage.cpp  storage and the process end
//   main.cpp     the process entry
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/platform.h"

namespace host::posix {

constexpr mode_t owner_only = 0600;
constexpr mode_t access_bits = 0777;
constexpr mode_t write_bits = 0222;
constexpr mode_t no_access = 0;

// names.cpp
const char* name_in_directory(const char* path);
bool is_same_file(const struct stat& a, const struct stat& b);
// Whether path, from the current directory (links followed), names the
// file known as known.
bool names_same_file(const struct stat& known, const char* path);
// Whether name, in directory, still stands for the file open as file (a
// name that has become a link or anything else does not).
bool name_stands_for(int directory, const char* name, int file);
// Deletes name in directory, where what it names is only a leftover of the
// run (an empty reservation, a refused new file, an empty old workfile, a
// workfile whose text is in place): one that cannot be deleted holds no
// text, and is only left behind.
void remove_leftover(int directory, const char* name);
// Closes a file whose close has nothing to report: nothing was written
// through it, or what was written has been committed.
void close_unwritten(int file);
// A new empty file of no access, made exclusively under name in directory
// (never through a link); -1 where the name is taken or it cannot be made.
int make_new_empty_file(int directory, const char* name);

// stamps.cpp
unsigned long long change_of(const struct stat& file);
unsigned long long modification_of(const struct stat& file);
// Waits until any change made to the opened file from now on carries
// another change time than opened (read again into it); false where it
// cannot be looked at.
bool wait_out_fresh_change(int file, struct stat& opened);
// Whether a file renamed in directory, looked at as entry, may carry a
// last write that is the rename's own, as on a file system that stamps a
// rename as a write: there an edit of the same size made in the moment
// before the rename does not show.
bool may_stamp_renames_as_writes(int directory, const struct stat& entry);
// The old file watched for writers by a read lease, from before its first
// read until it has left its name: another process's open for writing,
// root's too, breaks it, the run lets go at once, and the file counts as
// changed; where the lease is had on the kernel's own local file systems,
// no stamp is waited for. Where no lease is had (someone holds the file
// open for writing, the caller is neither its owner nor root), the wait
// guards as before.
void watch_for_writers(int file);
// Whether a writer's open broke the lease (or is breaking it).
bool writer_came_meanwhile();
// The watched file's ACL read again into into: false where none is
// watched; length as fgetxattr gives it.
bool read_watched_acl(void* into, unsigned size, long& length);
// The lease let go of, once the old file has left its name.
void stop_watching();
// Sleeps for about so many nanoseconds: a sleep cut short by a signal
// only ends early, and every loop that sleeps looks again.
void pause_for(long long nanoseconds);

// rights.cpp
void learn_rights(int directory, const char* name, int file,
                  const struct stat& named, const struct stat& opened,
                  old_file& old);
// What the new file kept of the old one's owner and group.
struct ownership {
  bool known;  // false: the new file could not be looked at
  bool owner_kept;
  bool group_kept;
};
ownership give_owner(int file, const old_file& old);
// Whether others than the owner may write in the directory: its sticky
// bit, group or other write, or an ACL entry granting write.
bool others_may_write(int directory);
bool give_access_bits(int file, const old_file& old,
                      const rewrite_progress& progress);
// Whether the old file's ACL, read again where the file is watched, is as
// it was read; true where it is not watched (the wait made any change show
// in its change time).
bool acl_is_as_read(const old_file& old);

// lock.cpp
// Taking a lock without waiting: locked; busy where another process
// holds it; no_locks where the file system keeps none (some network file
// systems), where runs cannot exclude each other and go on.
enum class lock_result { locked, busy, no_locks };
lock_result take_lock(int file);
// The new parameter file's write lease, while it is partial.
void take_write_lease(int file);
void let_go_of_lease(int file);

// marker.cpp
// Whether the directory holds a marker: any entry of that name, whatever
// it is; unknown where it cannot be looked at.
enum class marker_state { absent, present, unknown };
marker_state rewrite_marker_in(int directory);
bool make_rewrite_marker(int directory, rewrite_progress& progress);
void remove_rewrite_marker(int directory, rewrite_progress& progress);
void remove_rewrite_marker_at_the_end(int directory,
                                      rewrite_progress& progress);

// aside.cpp
// The private name the old parameter file takes in its directory on its
// way out: a name no user file has, the run's own by its process number.
struct private_name {
  char text[32];
};
private_name private_name_of_run();
// Renames from to to in directory where to is free; never replaces
// anything. False where the name is taken or the rename fails: either way
// the file stays where it was.
bool rename_without_replacing(int directory, const char* from, const char* to);
bool aside_is_what_was_read(int directory, const char* aside,
                            const old_file& old);
// The old file, under the private name, deleted where it is the file that
// was read.
bool delete_old_file_aside(int directory, const char* aside,
                           const old_file& old);
void give_name_back_unless_left(int directory, const char* aside,
                                const char* name, rewrite_progress& progress);
// Where others may write in the directory, the old file leaves its name
// without the name being free for a moment: a new empty file, made under
// the private name, takes its place in one exchange of the two names; the
// old file, then under the private name, is checked and deleted, or
// exchanged back. replaced: the new file is open in progress; refused:
// the file system cannot exchange names, nothing changed; as_it_was: the
// old file is under its name again (or never left it); left_aside: it
// stays under the private name, an empty file under its own.
enum class exchange_result { replaced, refused, as_it_was, left_aside };
exchange_result replace_by_exchange(int directory, const char* name,
                                    const char* aside, const old_file& old,
                                    rewrite_progress& progress);

// io.cpp
// Whether file lies on a FUSE file system.
bool is_on_fuse(int file);
// Puts a directory's entries on the disk; true, too, where the file
// system cannot sync a directory, as it keeps its entries by itself.
bool commit_directory(int directory);
bool commit_current_directory();
// The same, where a failure changes nothing for the run: a deletion not
// yet on the disk at a crash only leaves a name to clear.
void commit_directory_when_it_can(int directory);
// The workfile's name put on the disk, where commit_file left it to the
// marker's sync of directory: by that sync itself where the workfile lies
// there too, else by a sync of the current directory.
bool commit_workfile_name_with(int directory, rewrite_progress& progress);
// The marker's removal from directory, left to the sync of the
// workfile's deletion (and of directory, where that is another).
void leave_marker_removal_to_the_last_sync(int directory,
                                           rewrite_progress& progress);
void commit_current_directory_when_it_can();

}  // namespace host::posix
