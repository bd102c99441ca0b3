// SPDX-License-Identifier: MIT
// The run's two records on Windows (see platform.h).
#pragma once

namespace host {

// What the open learned about the old parameter file; read-only after it.
struct old_file {
  // The read-only attribute: not to be replaced.
  bool replacement_refused;
  // The entry the name held at the open, a link not followed: its volume
  // and 128-bit file ID, so that nothing else is deleted in its place.
  unsigned long long name_volume;
  unsigned long long name_id_low;
  unsigned long long name_id_high;
  bool named_by_link;
  // The entry as it was read: its last write and its size.
  unsigned long long written;
  unsigned long long size;
  unsigned attributes;  // hidden, system, archive
  // The name the folder's entry holds for the file, read from the open
  // entry itself: its long name, in its own case, at most MAX_PATH
  // characters. The new file is made under it, never under the spelling
  // typed (an 8.3 name, another case).
  wchar_t entry_name[260];
  // The old file's owner and DACL, as a self-relative security
  // descriptor read while it was open: the old file is gone by the time
  // the new one exists. An ACL takes at most 64 KiB.
  struct security_descriptor {
    alignas(8) unsigned char bytes[64 * 1024 + 1024];
  } security;
  // A handle of the old file, held with the open's sharing (no writer)
  // from the open until the delete has opened the file itself, which
  // closes it: the one field of this record a later step uses up.
  void* read_hold;
};

// How far the rewrite has come.
struct rewrite_progress {
  // The old text was renamed to a private name and could neither be
  // deleted nor given its name back: no new file is made.
  bool left_aside;
  // The handle of the marker of the rewrite this run made in the folder,
  // where it made one (nullptr otherwise): only that one is ever removed.
  void* marker;
};

}  // namespace host
