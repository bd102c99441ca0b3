// SPDX-License-Identifier: MIT
// Rights: the old parameter file's owner and DACL, read while it is open
// and given to the new file once it is whole; the empty DACL the new file
// has until then; the DOS attributes it takes over.
#include <aclapi.h>

#include "platform/windows/windows.h"

namespace windows_host {

namespace {

// A SID copied into storage of its own.
struct sid_storage {
  alignas(8) unsigned char bytes[SECURITY_MAX_SID_SIZE];
  PSID sid() { return bytes; }
};

bool well_known_sid(WELL_KNOWN_SID_TYPE which, sid_storage& into) {
  DWORD size = sizeof into.bytes;
  return CreateWellKnownSid(which, nullptr, into.bytes, &size) != 0;
}

// The token's user (TokenUser) or the owner it gives new objects
// (TokenOwner: Administrators, for an elevated administrator).
bool token_sid(TOKEN_INFORMATION_CLASS which, sid_storage& into) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  alignas(8) unsigned char info[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool got = GetTokenInformation(token, which, info, sizeof info, &size) != 0;
  CloseHandle(token);
  if (!got) return false;
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info)->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(info)->Owner;
  return CopySid(sizeof into.bytes, into.bytes, sid) != 0;
}

bool is_token_sid(TOKEN_INFORMATION_CLASS which, PSID sid) {
  sid_storage got;
  if (!token_sid(which, got)) return false;
  return EqualSid(sid, got.sid()) != 0;
}

// Wine, which maps access lists to Unix modes, and shows SYSTEM with full
// access to every file whatever its mode.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The entries of a DACL that apply to the file itself and allow access.
// Every kind of allowing entry has its mask where this one has it.
template <typename Each>
bool for_each_allowing(ACL* dacl, Each each) {
  for (DWORD n = 0; n < dacl->AceCount; ++n) {
    void* got = nullptr;
    if (!GetAce(dacl, n, &got)) return false;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(got);
    bool applies = (ace->Header.AceFlags & INHERIT_ONLY_ACE) == 0;
    bool allows =
        ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ||
        ace->Header.AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
        ace->Header.AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
        ace->Header.AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    if (applies && allows) each(*ace);
  }
  return true;
}

constexpr ACCESS_MASK reading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// Under Wine every allowed FILE_EXECUTE becomes an x bit of the file's
// Unix mode, and Wine shows a text file of mode 600 with full access, so
// that its DACL given back would make it 770. Without them it gets the
// bits it had, save that Wine gives the file's group the owner's bits.
bool drop_execute_for_wine(security_descriptor& old) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* dacl = nullptr;
  if (!GetSecurityDescriptorDacl(old.bytes, &present, &dacl, &defaulted)) {
    return false;
  }
  if (!present || dacl == nullptr) return true;
  return for_each_allowing(dacl, [](ACCESS_ALLOWED_ACE& ace) {
    if (ace.Mask & GENERIC_ALL)
      ace.Mask = (ace.Mask & ~GENERIC_ALL) | FILE_ALL_ACCESS;
    ace.Mask &= ~(FILE_EXECUTE | GENERIC_EXECUTE);
  });
}

// Setting another owner takes this privilege, which an administrator
// holds but has not enabled: false where it is not had.
bool enable_restore_privilege() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES wanted;
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool enabled = LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                                       &wanted.Privileges[0].Luid) != 0;
  if (enabled) {
    enabled = AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr,
                                    nullptr) != 0 &&
              GetLastError() == ERROR_SUCCESS;
  }
  CloseHandle(token);
  return enabled;
}

// The owner, DACL and protection of a descriptor read from the old file.
struct descriptor_parts {
  PSID owner;
  ACL* dacl;  // nullptr: no DACL, all may
  bool is_protected;
};

bool parts_of(security_descriptor& given, descriptor_parts& into) {
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(given.bytes, &into.owner, &defaulted)) {
    return false;
  }
  BOOL present = FALSE;
  if (!GetSecurityDescriptorDacl(given.bytes, &present, &into.dacl,
                                 &defaulted)) {
    return false;
  }
  if (!present) into.dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(given.bytes, &control, &revision)) {
    return false;
  }
  into.is_protected = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

// The DACL set as the old descriptor's control says: a protected one
// stays protected, and an unprotected one takes what the folder passes on
// now (its inherited entries are the folder's to give), so that later
// changes to the folder's permissions reach the new file as they reached
// the old.
SECURITY_INFORMATION dacl_information(const descriptor_parts& parts) {
  return DACL_SECURITY_INFORMATION |
         (parts.is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

// Under Wine the descriptor is set as it was read, without the folder's
// entries: Wine makes a folder's DACL up from its Unix mode, execute
// included, so that what it passes on would add x bits to the text.
bool set_security(HANDLE file, SECURITY_INFORMATION what, PSID owner,
                  ACL* dacl) {
  if (under_wine()) {
    SECURITY_DESCRIPTOR made;
    if (!InitializeSecurityDescriptor(&made, SECURITY_DESCRIPTOR_REVISION)) {
      return false;
    }
    if (!SetSecurityDescriptorOwner(&made, owner, FALSE)) return false;
    if (!SetSecurityDescriptorDacl(&made, TRUE, dacl, FALSE)) return false;
    SECURITY_INFORMATION plain =
        what & (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    return SetKernelObjectSecurity(file, plain, &made) != 0;
  }
  return SetSecurityInfo(file, SE_FILE_OBJECT, what, owner, nullptr, dacl,
                         nullptr) == ERROR_SUCCESS;
}

// Whether an ACE is an allowing or denying entry for OWNER RIGHTS, which
// serves whoever owns the file: the old owner's, not the new one's.
bool is_owner_rights_entry(ACE_HEADER* header, PSID owner_rights) {
  bool plain = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
               header->AceType == ACCESS_DENIED_ACE_TYPE;
  if (!plain) return false;
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
  return EqualSid(&ace->SidStart, owner_rights) != 0;
}

// Copies the old DACL's entries of one kind (explicit or inherited), in
// their order, but for those of OWNER RIGHTS.
bool copy_entries(ACL* old, ACL* into, bool inherited, PSID owner_rights) {
  for (DWORD n = 0; n < old->AceCount; ++n) {
    void* got = nullptr;
    if (!GetAce(old, n, &got)) return false;
    auto* header = static_cast<ACE_HEADER*>(got);
    bool is_inherited = (header->AceFlags & INHERITED_ACE) != 0;
    if (is_inherited != inherited) continue;
    if (is_owner_rights_entry(header, owner_rights)) continue;
    if (!AddAce(into, old->AclRevision, MAXDWORD, header, header->AceSize)) {
      return false;
    }
  }
  return true;
}

// The old DACL for a file the caller owns where the old owner could not
// be given: the old owner's OWNER RIGHTS entries dropped (they would
// serve the caller), and one that grants OWNER RIGHTS reading the
// descriptor alone put after the explicit entries and before the
// inherited ones, where Windows puts an explicit entry.
bool copy_for_caller_owned(ACL* old, ACL* into, DWORD room_left) {
  ACL_SIZE_INFORMATION size;
  if (!GetAclInformation(old, &size, sizeof size, AclSizeInformation)) {
    return false;
  }
  constexpr DWORD room = sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE;
  if (size.AclBytesInUse + room > room_left) return false;
  if (!InitializeAcl(into, size.AclBytesInUse + room, old->AclRevision)) {
    return false;
  }
  sid_storage owner_rights;
  if (!well_known_sid(WinCreatorOwnerRightsSid, owner_rights)) return false;
  if (!copy_entries(old, into, false, owner_rights.sid())) return false;
  if (!AddAccessAllowedAce(into, ACL_REVISION, READ_CONTROL,
                           owner_rights.sid())) {
    return false;
  }
  return copy_entries(old, into, true, owner_rights.sid());
}

// Where the old owner cannot be given, the caller owns the new file, and
// an owner's implicit rights (reading and changing the DACL) would let it
// grant itself anything. An entry for OWNER RIGHTS takes their place with
// reading the descriptor alone, which the caller had on the old file: it
// opened that for reading.
bool give_dacl_to_caller_owned(HANDLE file, const descriptor_parts& parts) {
  if (parts.dacl == nullptr) {
    return set_security(file, dacl_information(parts), nullptr, nullptr);
  }
  alignas(8) static unsigned char acl_bytes[64 * 1024];
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  if (!copy_for_caller_owned(parts.dacl, acl, 65532)) return false;
  return set_security(file, dacl_information(parts), nullptr, acl);
}

}  // namespace

// Whether a file open with READ_CONTROL belongs to this user, as its user
// or as the owner its token gives new files.
bool owned_by_caller(HANDLE file) {
  alignas(8) unsigned char
      descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, descriptor,
                               sizeof descriptor, &needed)) {
    return false;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return false;
  if (owner == nullptr) return false;
  return is_token_sid(TokenUser, owner) || is_token_sid(TokenOwner, owner);
}

// The old parameter file's owner and DACL, read while it is open.
bool read_security(HANDLE file, security_descriptor& into) {
  DWORD needed = 0;
  return GetKernelObjectSecurity(
             file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
             into.bytes, sizeof into.bytes, &needed) != 0;
}

// Whether the DACL read lets anyone read the file's data. A file made by
// a run that has not finished grants no one (see create_parameter_file);
// so does a file that is nobody's to rewrite. Under Wine such a file shows
// SYSTEM's entry alone, which Wine makes up for every file.
bool grants_reading(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return false;
  }
  if (!present || dacl == nullptr) return true;  // no DACL: all may
  sid_storage system;
  bool wine = under_wine() && well_known_sid(WinLocalSystemSid, system);
  bool granted = false;
  bool read = for_each_allowing(dacl, [&](ACCESS_ALLOWED_ACE& ace) {
    bool made_up = wine && ace.Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                   EqualSid(&ace.SidStart, system.sid());
    if (!made_up && (ace.Mask & reading) != 0) granted = true;
  });
  return read && granted;
}

// What the caller alone is given on the workfile: its data, its
// attributes and its descriptor, no execution (Wine would make that an x
// bit of the file's mode).
constexpr ACCESS_MASK owner_access =
    FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER;

namespace {

// A descriptor of that DACL alone, protected: nothing of the folder's is
// inherited.
bool describe_protected(SECURITY_DESCRIPTOR& descriptor, ACL* acl) {
  if (!InitializeSecurityDescriptor(&descriptor,
                                    SECURITY_DESCRIPTOR_REVISION)) {
    return false;
  }
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) return false;
  return SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED,
                                      SE_DACL_PROTECTED) != 0;
}

}  // namespace

bool make_private(private_security& made) {
  sid_storage user;
  if (!token_sid(TokenUser, user)) return false;
  auto* acl = reinterpret_cast<ACL*>(made.acl);
  if (!InitializeAcl(acl, sizeof made.acl, ACL_REVISION)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, owner_access, user.sid())) {
    return false;
  }
  return describe_protected(made.descriptor, acl);
}

bool give_private(HANDLE file, private_security& made) {
  return SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION,
                                 &made.descriptor) != 0;
}

bool make_marked(marked_security& made) {
  auto* acl = reinterpret_cast<ACL*>(made.acl);
  if (!InitializeAcl(acl, sizeof made.acl, ACL_REVISION)) return false;
  return describe_protected(made.descriptor, acl);
}

// Gives the new file the old file's owner, where the process may, and its
// DACL as it stood, protected or taking what the folder passes on as the
// old one did (the folder is the new file's folder too). Owner and DACL
// are set in one call: a system that keeps access bits (Wine) rebuilds
// them from each call's DACL. What is given is a copy, changed for Wine
// where it runs there: the descriptor read stays as it was read.
// (Static, as the other buffers of 64 KiB: off the stack.)
bool give_old_security(HANDLE file, const security_descriptor& old) {
  static security_descriptor given;
  given = old;
  if (under_wine() && !drop_execute_for_wine(given)) return false;
  descriptor_parts parts;
  if (!parts_of(given, parts)) return false;
  SECURITY_INFORMATION both =
      OWNER_SECURITY_INFORMATION | dacl_information(parts);
  if (set_security(file, both, parts.owner, parts.dacl)) return true;
  if (!enable_restore_privilege()) {
    return give_dacl_to_caller_owned(file, parts);
  }
  if (set_security(file, both, parts.owner, parts.dacl)) return true;
  return give_dacl_to_caller_owned(file, parts);
}

namespace {

// The new file's DACL made of what its folder passes on, by its final
// path, so that the system looks up the folder's inheritable entries;
// true only where that grants someone reading.
bool inherit_from_folder(HANDLE file) {
  wide_path final;
  if (!final_path_of(file, final)) return false;
  alignas(8) unsigned char empty[sizeof(ACL)];
  auto* acl = reinterpret_cast<ACL*>(empty);
  if (!InitializeAcl(acl, sizeof empty, ACL_REVISION)) return false;
  DWORD set = SetNamedSecurityInfoW(
      final.text, SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  if (set != ERROR_SUCCESS) return false;
  alignas(8) static unsigned char now[64 * 1024 + 1024];
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, now, sizeof now,
                               &needed)) {
    return false;
  }
  return grants_reading(now);
}

}  // namespace

// For a parameter file named by a symbolic link: the new file replaces
// the link in the link's folder, and gets what that folder passes on to
// a new file, not the descriptor of the link's target elsewhere; where
// the folder passes on none that grant reading, the file gets the
// target's DACL after all, rather than stay one that no run takes.
bool give_folder_inheritance(HANDLE file, const security_descriptor& old) {
  if (inherit_from_folder(file)) return true;
  return give_old_security(file, old);
}

// The DOS attributes a new file takes over from the old one.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool give_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                    sizeof basic)) {
    return false;
  }
  DWORD wanted = attributes & kept_attributes;
  if ((basic.FileAttributes & kept_attributes) == wanted) return true;
  DWORD others = basic.FileAttributes & ~kept_attributes;
  basic.FileAttributes = others | wanted;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Zero times are left as they are.
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

}  // namespace windows_host
