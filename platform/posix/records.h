// SPDX-License-Identifier: MIT
// The run's two records on POSIX (see platform.h).
#pragma once

namespace host {

// What the open learned about the old parameter file; read-only after it.
struct old_file {
  // Nobody may write the file, or this caller may not: not to be replaced.
  bool replacement_refused;
  // What the name stood for at the open: the file itself, or the link
  // that named it, so that nothing else is deleted in its place.
  unsigned long long name_device;
  unsigned long long name_node;
  bool named_by_link;
  // The file as it was read.
  unsigned mode;  // its read, write and execute bits
  unsigned owner;
  unsigned group;
  unsigned long long changed;   // its last change of any kind, in ns
  unsigned long long modified;  // its last write, in ns
  unsigned long long size;
  // The access the caller had to it (4 read, 2 write, 1 execute), where
  // the system told it.
  bool caller_access_known;
  unsigned caller_access;
  // Its access ACL, as the raw attribute: the old file is gone by the
  // time the new one exists.
  enum class acl { none, held, unknown } acl_state;
  unsigned acl_length;
  unsigned char acl_bytes[4096];  // real ACLs take a few hundred bytes
};

// How far the rewrite has come.
struct rewrite_progress {
  // The marker of the rewrite this run made in the directory, where it
  // made one: only that one is ever removed.
  bool marker_made;
  unsigned long long marker_device;
  unsigned long long marker_node;
  // In a folder others may write, the new file, made empty under the
  // private name and exchanged with the old one: open as exchanged_file,
  // where exchanged is set, to be written as the new parameter file.
  bool exchanged;
  int exchanged_file;
  // What the new file was given when it was made.
  bool owner_kept;
  bool group_kept;
  // Entries made or removed but not yet put on the disk, each left to a
  // later sync that must come anyway: the workfile's name to the marker's
  // (before the old file leaves its name), the marker's removal from
  // marker_removal_folder to the workfile's (once the run has succeeded).
  // One sync serves both where the two share a folder.
  bool workfile_name_unsynced;
  bool marker_removal_unsynced;
  int marker_removal_folder;
};

}  // namespace host
