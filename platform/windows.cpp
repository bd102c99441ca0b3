// SPDX-License-Identifier: MIT
// The host services on Windows, through the Win32 API alone. Names reach
// the core as UTF-8 and go back to UTF-16 for every call, so that any file
// name works, whatever the ANSI code page.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include "platform/piece_store.h"
#include "platform/platform.h"

namespace {

// The core speaks of files by small numbers; these are their handles.
constexpr int max_handles = 16;
HANDLE handles[max_handles];

int keep_handle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return host::no_file;
  for (int n = 0; n < max_handles; ++n) {
    if (handles[n] == nullptr) {
      handles[n] = handle;
      return n;
    }
  }
  CloseHandle(handle);
  return host::no_file;
}

HANDLE handle_of(int file) {
  return file >= 0 && file < max_handles ? handles[file] : nullptr;
}

// A path in UTF-16, in storage its caller owns; false when it is no UTF-8
// (then it names no file at all) or too long for Windows.
constexpr int max_path = 32768;
struct wide_path {
  wchar_t text[max_path];
};

bool to_wide(const char* path, wide_path& into) {
  return path != nullptr &&
         MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, into.text,
                             max_path) != 0;
}

// Volume and file ID: the same file under any of its spellings (8.3
// names, ".\", other case, a second hard link). The 128-bit ID where the
// system gives one: the 64-bit index is not unique on ReFS.
struct file_identity {
  unsigned long long volume;
  unsigned long long high;
  unsigned long long low;
};

unsigned long long bytes_at(const unsigned char* bytes) {
  unsigned long long value = 0;
  for (int n = 7; n >= 0; --n) value = value << 8 | bytes[n];
  return value;
}

// FILE_ID_INFO (Windows 8 and later), which the headers name for those
// systems only.
constexpr auto file_id_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct file_id_information {
  ULONGLONG volume;
  unsigned char id[16];
};

bool identity_of(HANDLE handle, file_identity& id) {
  file_id_information info;
  if (GetFileInformationByHandleEx(handle, file_id_info, &info, sizeof info)) {
    id = {info.volume, bytes_at(info.id + 8), bytes_at(info.id)};
    if (id.high != 0 || id.low != 0) return true;
  }
  // Windows 7, and file systems without such IDs.
  BY_HANDLE_FILE_INFORMATION got;
  if (!GetFileInformationByHandle(handle, &got)) return false;
  id = {got.dwVolumeSerialNumber, 0,
        static_cast<unsigned long long>(got.nFileIndexHigh) << 32 |
            got.nFileIndexLow};
  return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
  return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

bool names_file(const char* path, const file_identity& id) {
  wide_path name;
  if (!to_wide(path, name)) return false;
  HANDLE named = CreateFileW(
      name.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  file_identity other;
  bool same = identity_of(named, other) && same_file(other, id);
  CloseHandle(named);
  return same;
}

// Where a path's last element starts: after its last \ or /, or after
// the drive of "C:name".
int last_element(const wchar_t* path) {
  int start = 0;
  for (int n = 0; path[n] != 0; ++n) {
    if (path[n] == L'\\' || path[n] == L'/' || (n == 1 && path[n] == L':')) {
      start = n + 1;
    }
  }
  return start;
}

bool same_name(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, FALSE) == CSTR_EQUAL;
}

bool same_name_without_case(const wchar_t* a, int a_length, const wchar_t* b) {
  return CompareStringOrdinal(a, a_length, b, -1, TRUE) == CSTR_EQUAL;
}

// The path by which the system knows an open file now, links resolved:
// normalized where the file system can, as opened otherwise.
bool final_path_of(HANDLE file, wide_path& into) {
  constexpr DWORD forms[] = {FILE_NAME_NORMALIZED, FILE_NAME_OPENED};
  for (DWORD form : forms) {
    DWORD length = GetFinalPathNameByHandleW(file, into.text, max_path, form);
    if (length != 0 && length < max_path) return true;
  }
  return false;
}

// Whether an open file is the entry called name, in its own case, of the
// folder known as folder: its final path is asked, and that path's folder
// opened and compared. Wine opens a Unix symbolic link as its target
// whatever the flags say, so that a rename or a delete through the handle
// would reach the target; the final path then names the target.
bool is_entry_of(HANDLE file, const file_identity& folder,
                 const wchar_t* name) {
  wide_path final;
  if (!final_path_of(file, final)) return false;
  int at = last_element(final.text);
  if (at < 2 || !same_name(final.text + at, name)) return false;
  // A drive's root keeps its separator: "\\?\C:\".
  final.text[final.text[at - 2] == L':' ? at : at - 1] = 0;
  HANDLE opened =
      CreateFileW(final.text, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  file_identity found;
  bool same = identity_of(opened, found) && same_file(found, folder);
  CloseHandle(opened);
  return same;
}

bool current_folder(file_identity& id) {
  HANDLE folder =
      CreateFileW(L".", FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  bool known = identity_of(folder, id);
  CloseHandle(folder);
  return known;
}

using entry_name_text = wchar_t[MAX_PATH];
static_assert(sizeof(entry_name_text) == sizeof(host::old_file::entry_name));

// The name the folder's entry holds for the parameter file, read from the
// open entry itself (see host::old_file).
bool read_entry_name(HANDLE entry, entry_name_text& into) {
  wide_path final;
  if (!final_path_of(entry, final)) return false;
  const wchar_t* last = final.text + last_element(final.text);
  for (int n = 0; n < MAX_PATH; ++n) {
    into[n] = last[n];
    if (last[n] == 0) return n != 0;
  }
  return false;
}

// The parameter file's path with the entry's name as its last element.
bool entry_path(const char* path, const wchar_t* entry_name, wide_path& into) {
  if (entry_name[0] == 0 || !to_wide(path, into)) return false;
  int at = last_element(into.text);
  for (int n = 0;; ++n, ++at) {
    if (at >= max_path) return false;
    into.text[at] = entry_name[n];
    if (entry_name[n] == 0) return true;
  }
}

// Whether the name typed stands for the entry read from the handle and
// for nothing else, as the held folder's listing shows: exactly one entry
// answers to it, by its long or its 8.3 name without case, that entry's
// long name is the one read, and no other entry has that name in another
// case (a case-sensitive folder). Wine opens a link as its target and
// looks names up without case where the exact one is missing, so that the
// old file could otherwise be deleted in the place of another, or not be
// put back under its name, nor the new one be made under it.
bool typed_name_stands_alone(HANDLE folder, const wchar_t* typed,
                             const wchar_t* entry_name) {
  alignas(8) static unsigned char listing[64 * 1024];
  int answering = 0;
  int alike = 0;
  bool answered_by_entry = false;
  auto cls = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(folder, cls, listing, sizeof listing)) {
    cls = FileIdBothDirectoryInfo;
    for (unsigned at = 0;;) {
      auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(listing + at);
      int length = static_cast<int>(entry->FileNameLength / sizeof(wchar_t));
      int short_length =
          static_cast<int>(entry->ShortNameLength / sizeof(wchar_t));
      bool answers =
          same_name_without_case(entry->FileName, length, typed) ||
          (short_length > 0 &&
           same_name_without_case(entry->ShortName, short_length, typed));
      bool is_entry = CompareStringOrdinal(entry->FileName, length, entry_name,
                                           -1, FALSE) == CSTR_EQUAL;
      if (answers) ++answering;
      if (answers && is_entry) answered_by_entry = true;
      if (same_name_without_case(entry->FileName, length, entry_name)) ++alike;
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  // A listing that stops early cannot tell.
  return GetLastError() == ERROR_NO_MORE_FILES && answering == 1 &&
         answered_by_entry && alike == 1;
}

// The delete mark of a file open for DELETE: the file goes when its last
// handle is closed, its name staying until then.
bool mark_for_deletion(HANDLE file) {
  FILE_DISPOSITION_INFO mark = {TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &mark,
                                    sizeof mark) != 0;
}

// Deletion with POSIX semantics, where the system offers it (Windows 10
// 1607 and later, on NTFS): the name goes when this handle is closed,
// though other programs still hold the file open. The headers name it
// for those systems only.
constexpr auto file_disposition_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;

bool delete_at_once(HANDLE file) {
  DWORD flags = disposition_delete | disposition_posix_semantics;
  return SetFileInformationByHandle(file, file_disposition_info_ex, &flags,
                                    sizeof flags) != 0;
}

// Renames the open file within its folder; an existing name is not
// replaced.
bool rename_through(HANDLE file, const wchar_t* name) {
  constexpr unsigned name_at = __builtin_offsetof(FILE_RENAME_INFO, FileName);
  alignas(FILE_RENAME_INFO) unsigned char request[name_at + MAX_PATH * 2];
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(request);
  auto* to = reinterpret_cast<wchar_t*>(request + name_at);
  DWORD length = 0;
  for (; name[length] != 0; ++length) {
    if (length + 1 >= MAX_PATH) return false;
    to[length] = name[length];
  }
  to[length] = 0;
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = length * sizeof(wchar_t);
  return SetFileInformationByHandle(file, FileRenameInfo, request,
                                    sizeof request) != 0;
}

// Renames the open file to a name of its own in the same folder, so that
// a handle another program holds keeps it only under that name. Sixteen
// names per process ID: where all are taken, nothing is renamed.
bool move_aside(HANDLE file) {
  wchar_t name[] = L"~tovrin-00000000-0.del";
  DWORD process = GetCurrentProcessId();
  for (int n = 0; n < 8; ++n) {
    name[15 - n] = L"0123456789abcdef"[(process >> (4 * n)) & 0xf];
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    name[17] = L"0123456789abcdef"[attempt];
    if (rename_through(file, name)) return true;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  return false;
}

// How a delete through the handle ended: the name is free once the handle
// is closed; the file is still under its name, as it was; or the file was
// renamed aside and could not be deleted nor be given its name back.
enum class deletion { done, kept, renamed_aside };

// Once a delete mark is set, closing the handle is all that is left to
// do: a mark is never taken back. A file renamed aside and not marked is
// given back the entry's name.
deletion delete_through(HANDLE file, const wchar_t* entry_name) {
  if (delete_at_once(file)) return deletion::done;
  if (!move_aside(file)) return deletion::kept;
  if (mark_for_deletion(file)) return deletion::done;
  bool put_back = rename_through(file, entry_name);
  return put_back ? deletion::kept : deletion::renamed_aside;
}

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

// Whether a file open with READ_CONTROL belongs to this user, as its user
// or as the owner its token gives new files.
bool owned_by_caller(HANDLE file) {
  alignas(8) unsigned char
      descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, descriptor,
                               sizeof descriptor, &needed) ||
      !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      owner == nullptr) {
    return false;
  }
  sid_storage user;
  sid_storage token_owner;
  return (token_sid(TokenUser, user) && EqualSid(owner, user.sid())) ||
         (token_sid(TokenOwner, token_owner) &&
          EqualSid(owner, token_owner.sid()));
}

// Wine, which maps access lists to Unix modes, and shows SYSTEM with full
// access to every file whatever its mode.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

using security_descriptor = host::old_file::security_descriptor;

// The old parameter file's owner and DACL, read while it is open.
bool read_security(HANDLE file, security_descriptor& into) {
  DWORD needed = 0;
  return GetKernelObjectSecurity(
             file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
             into.bytes, sizeof into.bytes, &needed) != 0;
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

// A protected DACL without entries: the new file grants no one anything
// (its owner may still read and change the DACL) until it is whole on the
// disk. The handle that makes it keeps the access it asked for.
struct marked_security {
  SECURITY_DESCRIPTOR descriptor;
  alignas(8) unsigned char acl[sizeof(ACL)];
};

bool make_marked(marked_security& made) {
  auto* acl = reinterpret_cast<ACL*>(made.acl);
  return InitializeAcl(acl, sizeof made.acl, ACL_REVISION) &&
         InitializeSecurityDescriptor(&made.descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&made.descriptor, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&made.descriptor, SE_DACL_PROTECTED,
                                      SE_DACL_PROTECTED);
}

// Setting another owner takes this privilege, which an administrator
// holds but has not enabled.
void enable_restore_privilege() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    return;
  }
  TOKEN_PRIVILEGES wanted;
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                            &wanted.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

// Where the old owner cannot be given, the caller owns the new file, and
// an owner's implicit rights (reading and changing the DACL) would let it
// grant itself anything. An entry for OWNER RIGHTS takes their place with
// reading the descriptor alone, which the caller had on the old file: it
// opened that for reading.
bool give_dacl_to_caller_owned(HANDLE file, security_descriptor& given) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* old = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorDacl(given.bytes, &present, &old, &defaulted) ||
      !GetSecurityDescriptorControl(given.bytes, &control, &revision)) {
    return false;
  }
  if (!present || old == nullptr) {
    return SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION,
                                   given.bytes) != 0;
  }
  alignas(8) static unsigned char acl_bytes[64 * 1024];
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  ACL_SIZE_INFORMATION size;
  sid_storage owner_rights;
  SECURITY_DESCRIPTOR made;
  constexpr DWORD room = sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE;
  return GetAclInformation(old, &size, sizeof size, AclSizeInformation) &&
         size.AclBytesInUse + room <= 65532 &&
         InitializeAcl(acl, size.AclBytesInUse + room, old->AclRevision) &&
         (old->AceCount == 0 ||
          AddAce(acl, old->AclRevision, MAXDWORD,
                 reinterpret_cast<unsigned char*>(old) + sizeof(ACL),
                 size.AclBytesInUse - sizeof(ACL))) &&
         well_known_sid(WinCreatorOwnerRightsSid, owner_rights) &&
         AddAccessAllowedAce(acl, ACL_REVISION, READ_CONTROL,
                             owner_rights.sid()) &&
         InitializeSecurityDescriptor(&made, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&made, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&made, SE_DACL_PROTECTED,
                                      control & SE_DACL_PROTECTED) &&
         SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, &made);
}

// Gives the new file the old file's owner, where the process may, and its
// DACL as it stood, with its protection and the entries it had from the
// folder, which is the new file's folder too. The descriptor is set as
// read, owner and DACL in one call: a system that keeps access bits
// (Wine) rebuilds them from each call's DACL. What is given is a copy,
// changed for Wine where it runs there: the descriptor read stays as it
// was read. (Static, as the other buffers of 64 KiB: off the stack.)
bool give_old_security(HANDLE file, const security_descriptor& old) {
  static security_descriptor given;
  given = old;
  if (under_wine() && !drop_execute_for_wine(given)) return false;
  constexpr SECURITY_INFORMATION both =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (SetKernelObjectSecurity(file, both, given.bytes)) return true;
  enable_restore_privilege();
  if (SetKernelObjectSecurity(file, both, given.bytes)) return true;
  return give_dacl_to_caller_owned(file, given);
}

// For a parameter file named by a symbolic link: the new file replaces
// the link in the link's folder, and gets what that folder passes on to
// a new file, not the descriptor of the link's target elsewhere. Set by
// the file's final path, checked just before, so that the system looks
// up the folder's inheritable entries; where the folder passes on none
// that grant reading, the file gets the target's DACL after all, rather
// than stay one that no run takes.
bool give_folder_inheritance(HANDLE file, const security_descriptor& old) {
  wide_path final;
  alignas(8) unsigned char empty[sizeof(ACL)];
  auto* acl = reinterpret_cast<ACL*>(empty);
  alignas(8) static unsigned char now[64 * 1024 + 1024];
  DWORD needed = 0;
  bool inherited =
      final_path_of(file, final) &&
      InitializeAcl(acl, sizeof empty, ACL_REVISION) &&
      SetNamedSecurityInfoW(
          final.text, SE_FILE_OBJECT,
          DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
          nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS &&
      GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, now, sizeof now,
                              &needed) &&
      grants_reading(now);
  return inherited || give_old_security(file, old);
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

// The folder a path names its file in, in a form CreateFileW opens: the
// path up to its last element, with "." for that element ("C:." for the
// current folder of a drive). A verbatim "\\?\" path resolves no ".", so
// it loses its last separator instead, but for a drive's root.
bool folder_of(const char* path, wide_path& into) {
  if (!to_wide(path, into)) return false;
  int end = last_element(into.text);
  const wchar_t* text = into.text;
  bool verbatim = text[0] == L'\\' && text[1] == L'\\' && text[2] == L'?' &&
                  text[3] == L'\\';
  if (verbatim && end > 1 && text[end - 2] != L':') {
    into.text[end - 1] = 0;
    return true;
  }
  if (verbatim) {
    into.text[end] = 0;
    return true;
  }
  if (end + 1 >= max_path) return false;
  into.text[end] = L'.';
  into.text[end + 1] = 0;
  return true;
}

// Whether an open file is the held folder's entry of the name the old
// file's entry held: the folder every step on the parameter file is to
// take place in, known by the identity of the handle the caller holds.
bool is_held_entry(HANDLE file, int directory, const host::old_file& old) {
  HANDLE held = handle_of(directory);
  file_identity folder;
  return held != nullptr && identity_of(held, folder) &&
         is_entry_of(file, folder, old.entry_name);
}

// Runs on files of one folder take turns through a mutex named after the
// folder's volume and file ID, the same under any spelling of it, held
// until the process ends and released then, so that a turn that comes as
// abandoned tells of a run that was killed (its partial file grants no
// one reading, and is refused). Anyone may take such a name, so a run
// waits this long at most.
constexpr DWORD turn_wait_ms = 30000;
// The process's own, not the run's: exit_process, which no file's rights
// reach, releases it however the run ends, once for the whole process.
HANDLE turn;

void put_hex(wchar_t* at, unsigned long long value) {
  for (int n = 0; n < 16; ++n) {
    at[15 - n] = L"0123456789abcdef"[(value >> (4 * n)) & 0xf];
  }
}

bool wait_for_turn(const file_identity& folder) {
  wchar_t name[] =
      L"Global\\tovrin-0000000000000000-"
      L"00000000000000000000000000000000";
  constexpr int volume_at = 14;
  constexpr int id_at = volume_at + 17;
  put_hex(name + volume_at, folder.volume);
  put_hex(name + id_at, folder.high);
  put_hex(name + id_at + 16, folder.low);
  // Runs of other users wait on it too: everyone may wait for it, and
  // release it once theirs (only its holder can).
  constexpr DWORD turn_access = SYNCHRONIZE | MUTEX_MODIFY_STATE;
  SECURITY_DESCRIPTOR open_to_all;
  alignas(8) unsigned char acl_bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                     SECURITY_MAX_SID_SIZE];
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  sid_storage everyone;
  SECURITY_ATTRIBUTES shared = {sizeof shared, &open_to_all, FALSE};
  bool described =
      well_known_sid(WinWorldSid, everyone) &&
      InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION) &&
      AddAccessAllowedAce(acl, ACL_REVISION, turn_access, everyone.sid()) &&
      InitializeSecurityDescriptor(&open_to_all,
                                   SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&open_to_all, TRUE, acl, FALSE);
  HANDLE mutex = CreateMutexW(described ? &shared : nullptr, FALSE, name);
  if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    mutex = OpenMutexW(turn_access, FALSE, name);
  }
  // A turn that cannot be waited for is not had.
  if (mutex == nullptr) return false;
  DWORD waited = WaitForSingleObject(mutex, turn_wait_ms);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return false;
  }
  turn = mutex;
  return true;
}

// An old workfile, opened as itself, that may be replaced: an empty
// ordinary file with one name, the entry TEMPSYSP.TMP of the current
// folder itself (no link to a file elsewhere), writable, the caller's
// own, and neither of the run's files.
bool may_replace_workfile(HANDLE old, const wchar_t* name,
                          const char* parameter_path, const char* update_path) {
  file_identity id;
  file_identity here;
  BY_HANDLE_FILE_INFORMATION info;
  constexpr DWORD refused = FILE_ATTRIBUTE_DIRECTORY |
                            FILE_ATTRIBUTE_REPARSE_POINT |
                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE;
  return GetFileType(old) == FILE_TYPE_DISK && identity_of(old, id) &&
         GetFileInformationByHandle(old, &info) &&
         (info.dwFileAttributes & refused) == 0 && info.nFileSizeHigh == 0 &&
         info.nFileSizeLow == 0 && info.nNumberOfLinks == 1 &&
         current_folder(here) &&
         is_entry_of(old, here, name + last_element(name)) &&
         owned_by_caller(old) && !names_file(parameter_path, id) &&
         !names_file(update_path, id);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD share_any = share_all | FILE_SHARE_DELETE;

unsigned long long time_of(const FILETIME& time) {
  return static_cast<unsigned long long>(time.dwHighDateTime) << 32 |
         time.dwLowDateTime;
}

unsigned long long size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<unsigned long long>(info.nFileSizeHigh) << 32 |
         info.nFileSizeLow;
}

}  // namespace

namespace host {

int hold_parameter_directory(const char* path) {
  wide_path name;
  if (!folder_of(path, name)) return no_file;
  // Held for listing, without delete sharing: the folder is neither
  // renamed nor deleted while the run works in it. (A handle for
  // attributes alone would restrict no one.) A folder one may pass but
  // not list cannot be held, and the parameter file is then not opened.
  HANDLE folder = CreateFileW(
      name.text, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share_all, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return no_file;
  file_identity held;
  BY_HANDLE_FILE_INFORMATION info;
  if (!identity_of(folder, held) ||
      !GetFileInformationByHandle(folder, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(folder);
    return no_file;
  }
  if (!wait_for_turn(held)) {
    CloseHandle(folder);
    return directory_busy;
  }
  return keep_handle(folder);
}

int open_for_reading(const char* path) {
  wide_path name;
  if (!to_wide(path, name)) return no_file;
  return keep_handle(CreateFileW(name.text, GENERIC_READ, share_all, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

int open_parameter_file(int directory, const char* path, int, old_file& old) {
  wide_path name;
  if (directory == no_file || !to_wide(path, name)) return no_file;
  HANDLE file = CreateFileW(name.text, GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return no_file;
  // A console, NUL, a pipe or a printer is no file to rewrite; nor is one
  // whose DACL grants no one reading, such as one a run left partial.
  file_identity opened;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !identity_of(file, opened) ||
      !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !read_security(file, old.security) ||
      !grants_reading(old.security.bytes)) {
    CloseHandle(file);
    return no_file;
  }
  // The entry itself, a link not followed: what the name stands for, so
  // that nothing else is deleted in its place.
  HANDLE entry =
      CreateFileW(name.text, FILE_READ_ATTRIBUTES, share_any, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  file_identity named;
  BY_HANDLE_FILE_INFORMATION entry_info;
  bool known = entry != INVALID_HANDLE_VALUE && identity_of(entry, named) &&
               GetFileInformationByHandle(entry, &entry_info) &&
               read_entry_name(entry, old.entry_name);
  if (entry != INVALID_HANDLE_VALUE) CloseHandle(entry);
  bool named_by_link =
      known && (entry_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (!known || (!named_by_link && !same_file(named, opened))) {
    CloseHandle(file);
    return no_file;
  }
  // Field by field: the entry's name and the descriptor were read into
  // old above.
  old.replacement_refused =
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  old.name_volume = named.volume;
  old.name_id_low = named.low;
  old.name_id_high = named.high;
  old.named_by_link = named_by_link;
  old.written = time_of(entry_info.ftLastWriteTime);
  old.size = size_of(entry_info);
  old.attributes = info.dwFileAttributes;
  return keep_handle(file);
}

// A file that cannot be deleted at once leaves its name for a private one
// first; where it can then neither be deleted nor be given its name back,
// that is recorded in progress, and the call counts as done: the name is
// free, but no new file is made.
bool delete_parameter_file(int directory, const char* path, const old_file& old,
                           rewrite_progress& progress) {
  wide_path name;
  if (directory == no_file || !to_wide(path, name)) return false;
  // Opened for DELETE: a program that holds the file without delete
  // sharing refuses it here, and the run stops with the text whole.
  HANDLE file =
      CreateFileW(name.text, DELETE | FILE_READ_ATTRIBUTES, share_any, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The same entry of the held folder, under its own name, unchanged since
  // it was read: an edit made meanwhile is not deleted with it.
  file_identity named;
  BY_HANDLE_FILE_INFORMATION info;
  bool same =
      identity_of(file, named) && GetFileInformationByHandle(file, &info) &&
      named.volume == old.name_volume && named.low == old.name_id_low &&
      named.high == old.name_id_high &&
      ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ==
          old.named_by_link &&
      time_of(info.ftLastWriteTime) == old.written && size_of(info) == old.size;
  const wchar_t* entry_name = old.entry_name;
  bool in_place =
      same && is_held_entry(file, directory, old) &&
      typed_name_stands_alone(handle_of(directory),
                              name.text + last_element(name.text), entry_name);
  deletion done = in_place ? delete_through(file, entry_name) : deletion::kept;
  CloseHandle(file);
  // Renamed aside, the old text has left its name: what follows is told
  // as for a parameter file that is gone (see create_parameter_file).
  progress.left_aside = done == deletion::renamed_aside;
  return done != deletion::kept;
}

int create_parameter_file(int directory, const char* path, const old_file& old,
                          rewrite_progress& progress) {
  wide_path name;
  marked_security marked;
  if (directory == no_file || progress.left_aside ||
      !entry_path(path, old.entry_name, name) || !make_marked(marked)) {
    return no_file;
  }
  SECURITY_ATTRIBUTES made = {sizeof made, &marked.descriptor, FALSE};
  // A new file only: whatever appeared under the name since the old file
  // was deleted is not written into. A system that grants no WRITE_OWNER
  // on a new file keeps the owner the file is made with.
  // Its attributes are read and set, its final path asked, and it is
  // removed again where it is not in the held folder.
  constexpr DWORD access =
      GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | DELETE;
  HANDLE file = CreateFileW(name.text, access | WRITE_OWNER, FILE_SHARE_READ,
                            &made, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    file = CreateFileW(name.text, access, FILE_SHARE_READ, &made, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return no_file;
  // Made in the held folder, though a folder of the path may have been
  // changed to lead elsewhere: otherwise removed again, empty and ours.
  if (!is_held_entry(file, directory, old)) {
    // Where even that fails, an empty file is left there, nothing else
    // touched, and the run tells the parameter file is gone all the same.
    [[maybe_unused]] bool removed = mark_for_deletion(file);
    CloseHandle(file);
    return no_file;
  }
  return keep_handle(file);
}

// Once the text is whole on the disk, and only where the new file is still
// the held folder's entry of the old file's name: a copy that cannot be
// found by its name is no copy, and is opened to no one. Then the old
// file's attributes, owner and DACL, and that on the disk too.
bool give_access(int file, int directory, const char*, const old_file& old,
                 rewrite_progress&) {
  HANDLE handle = handle_of(file);
  if (!is_held_entry(handle, directory, old)) return false;
  const security_descriptor& security = old.security;
  bool secured = old.named_by_link ? give_folder_inheritance(handle, security)
                                   : give_old_security(handle, security);
  return give_attributes(handle, old.attributes) && secured &&
         FlushFileBuffers(handle) != 0;
}

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  wide_path name;
  file_identity here;
  if (!to_wide(path, name) || !current_folder(here)) return no_file;
  // Held without write or delete sharing for the whole run: no other run
  // takes it for an old one, and only this run deletes it.
  constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
  HANDLE handle = CreateFileW(name.text, access, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_EXISTS) return no_file;
    // Opened as itself, a link or junction not followed.
    handle = CreateFileW(name.text, access, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return no_file;
    if (!may_replace_workfile(handle, name.text, parameter_path, update_path)) {
      CloseHandle(handle);
      return no_file;
    }
    return keep_handle(handle);
  }
  // A name that did not exist may still be one of the run's files, or
  // reach another folder.
  file_identity id;
  if (!identity_of(handle, id) ||
      !is_entry_of(handle, here, name.text + last_element(name.text)) ||
      names_file(parameter_path, id) || names_file(update_path, id)) {
    // Where that fails, an empty file of this user's is left, which the
    // next run replaces.
    [[maybe_unused]] bool removed = mark_for_deletion(handle);
    CloseHandle(handle);
    return no_file;
  }
  return keep_handle(handle);
}

int read_bytes(int file, unsigned char* into, unsigned count) {
  DWORD got = 0;
  if (ReadFile(handle_of(file), into, count, &got, nullptr)) {
    return static_cast<int>(got);
  }
  // The writer of a pipe is gone, whether it closed its end or, as a
  // server, disconnected after flushing: the end of the text.
  DWORD error = GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0
                                                                         : -1;
}

int write_bytes(int file, const unsigned char* from, unsigned count) {
  DWORD put = 0;
  if (!WriteFile(handle_of(file), from, count, &put, nullptr)) return -1;
  return static_cast<int>(put);
}

bool seek_to_start(int file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN) != 0;
}

// The file system keeps its directory entries in its own journal: the
// flush, and the entry's name and folder read back from the handle. The
// parameter file's name is what its open learned, which give_access has
// and checks before anyone is given the file.
bool commit_file(int file, int directory, const char* path) {
  HANDLE handle = handle_of(file);
  if (!FlushFileBuffers(handle)) return false;
  if (directory != current_directory) return true;
  wide_path name;
  file_identity here;
  return to_wide(path, name) && current_folder(here) &&
         is_entry_of(handle, here, name.text + last_element(name.text));
}

void close_file(int file) {
  HANDLE handle = handle_of(file);
  if (handle == nullptr) return;
  handles[file] = nullptr;
  CloseHandle(handle);
}

void close_and_delete(int file, const char*) {
  // Through its own handle, held without delete sharing since it was
  // made: only this file goes, whatever else its name might stand for.
  // Nothing is reported: the run has succeeded.
  // Where neither delete is taken, the workfile stays, holding the text
  // the parameter file holds, and the next run refuses until it is gone.
  HANDLE handle = handle_of(file);
  [[maybe_unused]] bool deleted =
      handle != nullptr &&
      (delete_at_once(handle) || mark_for_deletion(handle));
  close_file(file);
}

// Block cloning (ReFS) is not used: a copy always.
clone_result clone_file(int, int) { return clone_result::refused; }

int standard_output() { return keep_handle(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool is_device(int file) {
  return GetFileType(handle_of(file)) == FILE_TYPE_CHAR;
}

// The process's storage for the updates and the arguments, as the heap is
// the process's.
piece_store pieces;

void* allocate(unsigned count) {
  return cut_piece(pieces, count, [](unsigned size) {
    return HeapAlloc(GetProcessHeap(), 0, size);
  });
}

void release(void* block) {
  release_piece(pieces, block, [](void* heap_block) {
    HeapFree(GetProcessHeap(), 0, heap_block);
  });
}

void exit_process(int status) {
  // Released: a run that waits for the turn tells this end from a kill.
  if (turn != nullptr) ReleaseMutex(turn);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace host
