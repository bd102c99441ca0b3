// SPDX-License-Identifier: MIT
// The rewrite: the old parameter file deleted (renamed aside first where
// it cannot go at once), the new one made with no access, checked at its
// commit to be still the entry of its name in the held folder, and then
// given the old file's attributes, owner and DACL.
#include "platform/windows/windows.h"

namespace windows_host {

// The delete mark of a file open for DELETE: the file goes when its last
// handle is closed, its name staying until then.
bool mark_for_deletion(HANDLE file) {
  FILE_DISPOSITION_INFO mark = {TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &mark,
                                    sizeof mark) != 0;
}

namespace {

// Deletion with POSIX semantics, where the system offers it (Windows 10
// 1607 and later, on NTFS): the name goes when this handle is closed,
// though other programs still hold the file open. The headers name it
// for those systems only.
constexpr auto file_disposition_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;

}  // namespace

bool delete_at_once(HANDLE file) {
  DWORD flags = disposition_delete | disposition_posix_semantics;
  return SetFileInformationByHandle(file, file_disposition_info_ex, &flags,
                                    sizeof flags) != 0;
}

namespace {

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

// Whether the entry opened for deletion is the one the open read, and
// unchanged since: an edit made meanwhile is not deleted with it.
bool is_file_read(HANDLE file, const host::old_file& old) {
  file_identity named;
  if (!identity_of(file, named)) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  file_identity read = {old.name_volume, old.name_id_high, old.name_id_low};
  if (!same_file(named, read)) return false;
  bool is_link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (is_link != old.named_by_link) return false;
  if (time_of(info.ftLastWriteTime) != old.written) return false;
  return size_of(info) == old.size;
}

// The new file of the name the old one's entry held, made in the held
// folder with no access; INVALID_HANDLE_VALUE where that cannot be. A
// system that grants no WRITE_OWNER on a new file keeps the owner the
// file is made with.
HANDLE make_new_file(const wchar_t* path) {
  marked_security marked;
  if (!make_marked(marked)) return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES made = {sizeof made, &marked.descriptor, FALSE};
  // Its attributes are read and set, its final path asked, and it is
  // removed again where it is not in the held folder.
  constexpr DWORD access =
      GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | DELETE;
  HANDLE file = CreateFileW(path, access | WRITE_OWNER, FILE_SHARE_READ, &made,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  if (GetLastError() != ERROR_ACCESS_DENIED) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, access, FILE_SHARE_READ, &made, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

}  // namespace windows_host

namespace host {

// A file that cannot be deleted at once leaves its name for a private one
// first; where it can then neither be deleted nor be given its name back,
// that is recorded in progress, and the call counts as done: the name is
// free, but no new file is made.
bool delete_parameter_file(int directory, const char* path, const old_file& old,
                           rewrite_progress& progress) {
  using namespace windows_host;
  wide_path name;
  if (directory == no_file) return false;
  if (!to_wide(path, name)) return false;
  // Opened for DELETE: a program that holds the file without delete
  // sharing refuses it here, and the run stops with the text whole.
  HANDLE file =
      CreateFileW(name.text, DELETE | FILE_READ_ATTRIBUTES, share_any, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The folder marked before the old file can leave its name, and looked
  // at only then: the marker's own calls come before the checks.
  if (!make_rewrite_marker(handle_of(directory), progress)) {
    CloseHandle(file);
    return false;
  }
  // The same entry of the held folder, under its own name, unchanged since
  // it was read.
  const wchar_t* entry_name = old.entry_name;
  bool in_place =
      is_file_read(file, old) && is_held_entry(file, directory, old) &&
      typed_name_stands_alone(handle_of(directory),
                              name.text + last_element(name.text), entry_name);
  deletion done = in_place ? delete_through(file, entry_name) : deletion::kept;
  CloseHandle(file);
  // The old file under its name, as it was: no mark is left for it.
  if (done == deletion::kept) remove_rewrite_marker(progress);
  // Renamed aside, the old text has left its name: what follows is told
  // as for a parameter file that is gone (see create_parameter_file).
  progress.left_aside = done == deletion::renamed_aside;
  return done != deletion::kept;
}

int create_parameter_file(int directory, const char* path, const old_file& old,
                          rewrite_progress& progress) {
  using namespace windows_host;
  if (directory == no_file) return no_file;
  if (progress.left_aside) return no_file;
  wide_path name;
  if (!entry_path(path, old.entry_name, name)) return no_file;
  // A new file only: whatever appeared under the name since the old file
  // was deleted is not written into.
  HANDLE file = make_new_file(name.text);
  if (file == INVALID_HANDLE_VALUE) return no_file;
  // Made in the held folder, though a folder of the path may have been
  // changed to lead elsewhere: otherwise removed again, empty and ours.
  if (!is_held_entry(file, directory, old)) {
    // Where even that fails, an empty file is left there, nothing else
    // touched, and the run tells the parameter file is gone all the same.
    accept_leftover(mark_for_deletion(file));
    CloseHandle(file);
    return no_file;
  }
  return keep_made_file(file, old.entry_name);
}

// Once the text is whole on the disk and its name checked (commit_file):
// the old file's attributes, owner and DACL, and that on the disk too;
// only then does the marker go.
bool give_access(int file, int, const char*, const old_file& old,
                 rewrite_progress& progress) {
  using namespace windows_host;
  HANDLE handle = handle_of(file);
  const security_descriptor& security = old.security;
  bool secured = old.named_by_link ? give_folder_inheritance(handle, security)
                                   : give_old_security(handle, security);
  if (!secured) return false;
  if (!give_attributes(handle, old.attributes)) return false;
  if (!FlushFileBuffers(handle)) return false;
  remove_rewrite_marker(progress);
  return true;
}

// The file system keeps its directory entries in its own journal: the
// flush is all that puts them on the disk. The name is then looked up
// afresh in the file's folder (the held folder, or the current one for
// the workfile) and must stand for this file.
bool commit_file(int file, int directory, const char* path) {
  using namespace windows_host;
  HANDLE handle = handle_of(file);
  if (!FlushFileBuffers(handle)) return false;
  if (directory != current_directory) {
    const wchar_t* made_as = made_name_of(file);
    if (made_as == nullptr) return false;
    return still_named(handle, handle_of(directory), made_as);
  }
  wide_path name;
  if (!to_wide(path, name)) return false;
  HANDLE here =
      CreateFileW(L".", FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share_any,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (here == INVALID_HANDLE_VALUE) return false;
  bool named = still_named(handle, here, name.text + last_element(name.text));
  CloseHandle(here);
  return named;
}

}  // namespace host
