// SPDX-License-Identifier: MIT
// Rights: what the caller may do to the old file, the old file's ACL (read
// as the raw attribute, and given to the new file limited), and the owner
// and group the new file is given, with the limits of what changed hands.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/host.h"

namespace host::posix {

namespace {

constexpr mode_t group_bits = 0070;
constexpr mode_t group_and_other_bits = 0077;
constexpr mode_t other_bits = 0007;
constexpr mode_t owner_bits = 0700;
constexpr mode_t owner_read_write = 6;  // as the bits of an owner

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
  bool read_known = read != access_answer::unknown;
  bool write_known = write != access_answer::unknown;
  bool execute_known = execute != access_answer::unknown;
  old.caller_access_known = read_known && write_known && execute_known;
  old.caller_access = (read == access_answer::granted ? 4u : 0u) |
                      (write == access_answer::granted ? 2u : 0u) |
                      (execute == access_answer::granted ? 1u : 0u);
}

// Whether a change of mode was refused as by a file system that keeps no
// modes (fusefat): its files show one mode to all, whatever was asked, and
// while the new file was partial the marker marked it.
bool keeps_no_modes(int error) {
  if (error == ENOSYS) return true;
  return error == EOPNOTSUPP;
}

// Whether a directory's ACL, as the raw attribute, has an entry other than
// its owner's and others' that grants writing, under a mask that does.
bool acl_lets_others_write(int directory) {
  old_file held;
  read_acl(directory, held);
  if (held.acl_state == old_file::acl::none) return false;
  // One that cannot be read or understood may grant anything.
  if (held.acl_state != old_file::acl::held) return true;
  if (!acl_is_whole(held)) return true;
  unsigned mask = acl_rights_of(held, acl_mask_entry);
  if (mask != no_entry && (mask & 2u) == 0) return false;
  for (unsigned at = acl_header_size; at < held.acl_length;
       at += acl_entry_size) {
    unsigned tag = read_le16(held.acl_bytes + at);
    bool other_than_owner = tag != acl_owner_entry && tag != acl_other_entry &&
                            tag != acl_mask_entry;
    bool writes = (read_le16(held.acl_bytes + at + 2) & 2u) != 0;
    if (other_than_owner && writes) return true;
  }
  return false;
}

}  // namespace

bool others_may_write(int directory) {
  struct stat folder;
  if (fstat(directory, &folder) != 0) return true;  // it may
  if ((folder.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0) return true;
  return acl_lets_others_write(directory);
}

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

// Where the owner changed hands, the old owner is one of the group or of
// the others now: those classes get no more than the old owner had, so
// that the old owner gains nothing (the group's other members then lose
// what the group had beyond it).
mode_t limit_to_old_owner(const old_file& old, const rewrite_progress& progress,
                          mode_t permissions) {
  if (progress.owner_kept) return permissions;
  mode_t old_owner_lacks = ~(old.mode >> 6) & 7u;
  return permissions & ~(old_owner_lacks << 3 | old_owner_lacks);
}

// The old file's access bits and ACL, limited where the owner or the
// group changed hands. Where the ACL cannot be kept, group and others get
// nothing.
bool give_access_bits(int file, const old_file& old,
                      const rewrite_progress& progress) {
  // Rights that the file's owner (or root) set on the partial file stand:
  // its mode is no longer the one it was made with (a chmod, an ACL
  // entry's mask). So do those of a file system that keeps no modes,
  // which shows its own from the start.
  struct stat made;
  if (fstat(file, &made) != 0) return false;
  if ((made.st_mode & access_bits) != no_access) return true;
  mode_t permissions = old.mode & access_bits;
  permissions = limit_owner(old, progress, permissions);
  permissions = limit_group(old, progress, permissions);
  permissions = limit_to_old_owner(old, progress, permissions);
  if (!give_acl(file, old, progress.group_kept, permissions)) {
    permissions &= ~group_and_other_bits;
  }
  if (fchmod(file, permissions) == 0) return true;
  return keeps_no_modes(errno);
}

// What the old file allows, and what its name stood for, as it was opened.
// Not to be rewritten: a file that nobody may write, or that this user
// may not. A system that will not answer leaves the first rule alone.
void learn_rights(int directory, const char* name, int file,
                  const struct stat& named, const struct stat& opened,
                  old_file& old) {
  bool write_denied = false;
  learn_caller_access(directory, name, old, write_denied);
  bool nobody_writes = (opened.st_mode & write_bits) == 0;
  old.replacement_refused = nobody_writes || write_denied;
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

}  // namespace host::posix
