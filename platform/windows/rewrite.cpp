// SPDX-License-Identifier: MIT
// The rewrite: the old parameter file deleted (renamed aside first where
// it cannot go at once), the new one made with no access, checked at its
// commit to be still the entry of its name in the held folder, and then
// given the old file's attributes, owner and DACL.
#include <winternl.h>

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

// How a rename ended: done, refused as the name is taken, or refused.
enum class renaming { done, name_taken, refused };

// FILE_RENAME_INFORMATION of ntdll, whose RootDirectory every system
// takes (Wine's SetFileInformationByHandle refuses one).
struct rename_request {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG name_length;
  wchar_t name[MAX_PATH];
};
constexpr auto file_rename_information =
    static_cast<FILE_INFORMATION_CLASS>(10);
constexpr NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS sharing_violation = static_cast<NTSTATUS>(0xC0000043);

// A program that holds a file briefly (a scanner, the indexer) is waited
// out this long at a sharing violation.
constexpr DWORD brief_hold_ms = 1000;
constexpr DWORD retry_ms = 50;

constexpr NTSTATUS invalid_parameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS not_supported = static_cast<NTSTATUS>(0xC00000BB);

// The rename for a volume that takes no name relative to a folder: the
// held folder's final path with the name as its last element. (Static:
// a path of up to 32,767 characters, off the stack.)
renaming rename_by_folder_path(HANDLE file, HANDLE folder,
                               const wchar_t* name) {
  static wide_path path;
  if (!final_path_of(folder, path)) return renaming::refused;
  int at = 0;
  while (path.text[at] != 0) ++at;
  if (at > 0 && path.text[at - 1] != L'\\') path.text[at++] = L'\\';
  for (int n = 0;; ++n, ++at) {
    if (at >= max_path) return renaming::refused;
    path.text[at] = name[n];
    if (name[n] == 0) break;
  }
  constexpr unsigned name_at = __builtin_offsetof(FILE_RENAME_INFO, FileName);
  alignas(FILE_RENAME_INFO) static unsigned char
      request[name_at + max_path * sizeof(wchar_t)];
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(request);
  auto* to = reinterpret_cast<wchar_t*>(request + name_at);
  for (int n = 0; n <= at; ++n) to[n] = path.text[n];
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(at * sizeof(wchar_t));
  if (SetFileInformationByHandle(file, FileRenameInfo, request,
                                 sizeof request)) {
    return renaming::done;
  }
  DWORD error = GetLastError();
  bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  return taken ? renaming::name_taken : renaming::refused;
}

// Renames the open file to name in folder, the held folder, where the
// name is resolved: a bare name with no folder would be resolved against
// the current folder, which may be on another volume. An existing name is
// not replaced.
renaming rename_in(HANDLE file, HANDLE folder, const wchar_t* name) {
  rename_request request = {};
  DWORD length = 0;
  for (; name[length] != 0; ++length) {
    if (length + 1 >= MAX_PATH) return renaming::refused;
    request.name[length] = name[length];
  }
  request.replace_if_exists = FALSE;
  request.root_directory = folder;
  request.name_length = length * sizeof(wchar_t);
  IO_STATUS_BLOCK status;
  NTSTATUS done = NtSetInformationFile(file, &status, &request, sizeof request,
                                       file_rename_information);
  for (DWORD waited = 0; done == sharing_violation && waited < brief_hold_ms;
       waited += retry_ms) {
    Sleep(retry_ms);
    done = NtSetInformationFile(file, &status, &request, sizeof request,
                                file_rename_information);
  }
  if (NT_SUCCESS(done)) return renaming::done;
  if (done == invalid_parameter || done == not_supported) {
    return rename_by_folder_path(file, folder, name);
  }
  return done == name_collision ? renaming::name_taken : renaming::refused;
}

// Whether a file just renamed stands under name in the held folder: by
// its ID where IDs survive a rename (NTFS, ReFS, Wine), else (FAT and
// exFAT, whose IDs follow the entry's place) by the folder's listing: the
// one entry of that name, with the file's size and last write.
bool renamed_into(HANDLE file, HANDLE folder, const wchar_t* name) {
  if (still_named(file, folder, name)) return true;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                    sizeof basic)) {
    return false;
  }
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                    sizeof standard)) {
    return false;
  }
  listed_entry entry;
  if (!only_entry_answering(folder, name, entry)) return false;
  if (entry.size != standard.EndOfFile.QuadPart) return false;
  return entry.written == basic.LastWriteTime.QuadPart;
}

// The private name a file is renamed to, one of sixteen per process ID.
struct aside_name {
  wchar_t text[23] = L"~tovrin-00000000-0.del";
};

// Renames the open file to a name of its own in the held folder, so that
// a handle another program holds keeps it only under that name, the name
// taken left in name. Where all sixteen are taken, nothing is renamed.
bool move_aside(HANDLE file, HANDLE folder, aside_name& aside) {
  wchar_t* name = aside.text;
  DWORD process = GetCurrentProcessId();
  for (int n = 0; n < 8; ++n) {
    name[15 - n] = L"0123456789abcdef"[(process >> (4 * n)) & 0xf];
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    name[17] = L"0123456789abcdef"[attempt];
    renaming done = rename_in(file, folder, name);
    if (done == renaming::done) return true;
    if (done == renaming::refused) return false;
  }
  return false;
}

// How a delete through the handle ended: the name is free once the handle
// is closed; the file is still under its name, as it was; or a file (the
// old one, or one moved in its place) was renamed aside and could not be
// deleted nor be given its name back.
enum class deletion { done, kept, renamed_aside };

// Once a delete mark is set, closing the handle is all that is left to
// do: a mark is never taken back, and the file goes under whichever name
// it has. A file renamed aside and not marked is given back the entry's
// name, and is as it was only where it is found under that name in the
// held folder again.
deletion delete_through(HANDLE file, HANDLE folder, const wchar_t* entry_name) {
  aside_name aside;
  if (!move_aside(file, folder, aside)) return deletion::kept;
  // Wine renames and deletes by the path the handle last had: a file that
  // a Linux program put under the name after the checks was moved in the
  // old file's place. That one is not deleted, and gets its name back;
  // where the name was taken again meanwhile, it stays under the private
  // name, and the run ends as for a file left aside, the folder marked.
  if (!renamed_into(file, folder, aside.text)) {
    renaming back = rename_in(file, folder, entry_name);
    return back == renaming::done ? deletion::kept : deletion::renamed_aside;
  }
  // Under its private name the file is the one checked, so the delete,
  // whichever kind the system offers, takes nothing else.
  if (delete_at_once(file)) return deletion::done;
  if (mark_for_deletion(file)) return deletion::done;
  if (rename_in(file, folder, entry_name) != renaming::done) {
    return deletion::renamed_aside;
  }
  if (!renamed_into(file, folder, entry_name)) return deletion::renamed_aside;
  return deletion::kept;
}

// The old file opened for DELETE, as itself: a program that holds it
// without delete sharing longer than a brief hold refuses it here, and
// the run stops with the text whole.
HANDLE open_for_deletion(const wchar_t* path) {
  for (DWORD waited = 0;; waited += retry_ms) {
    HANDLE file =
        CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, share_any, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    if (GetLastError() != ERROR_SHARING_VIOLATION) return file;
    if (waited >= brief_hold_ms) return file;
    Sleep(retry_ms);
  }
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
  // A link then is a reparse point still; a file is the same file, by its
  // ID, whatever reparse data it carries.
  bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (old.named_by_link && !reparse) return false;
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
  // It is read back at its commit too.
  constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES |
                           READ_CONTROL | WRITE_DAC | DELETE;
  HANDLE file = CreateFileW(path, access | WRITE_OWNER, FILE_SHARE_READ, &made,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  if (GetLastError() != ERROR_ACCESS_DENIED) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, access, FILE_SHARE_READ, &made, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads count bytes at offset, all of them or false.
bool read_at(HANDLE file, unsigned long long offset, unsigned char* into,
             DWORD count) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(file, into, count, &got, &at)) return false;
  return got == count;
}

// Whether the new file holds exactly the workfile's text, as on the disk
// now: a program the run's sharing does not stop (a Linux editor under
// Wine, on a drive that keeps no modes or as root) may have written into
// it during the copy back, and its bytes would be mixed with the text.
// Both are read by offset; neither is written again after this.
bool holds_workfile_text(HANDLE file) {
  HANDLE workfile = workfile_handle();
  if (workfile == nullptr) return false;
  LARGE_INTEGER size;
  LARGE_INTEGER text_size;
  if (!GetFileSizeEx(file, &size)) return false;
  if (!GetFileSizeEx(workfile, &text_size)) return false;
  if (size.QuadPart != text_size.QuadPart) return false;
  constexpr DWORD piece = 64 * 1024;
  static unsigned char held[piece];
  static unsigned char text[piece];
  auto total = static_cast<unsigned long long>(size.QuadPart);
  for (unsigned long long at = 0; at < total; at += piece) {
    DWORD count = total - at < piece ? static_cast<DWORD>(total - at) : piece;
    if (!read_at(file, at, held, count)) return false;
    if (!read_at(workfile, at, text, count)) return false;
    for (DWORD n = 0; n < count; ++n) {
      if (held[n] != text[n]) return false;
    }
  }
  return true;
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
  HANDLE file = open_for_deletion(name.text);
  // The old file is held now: the read handle's hold on it may go.
  CloseHandle(old.read_hold);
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
  deletion done = in_place
                      ? delete_through(file, handle_of(directory), entry_name)
                      : deletion::kept;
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
bool give_access(int file, int directory, const char* path, const old_file& old,
                 rewrite_progress& progress) {
  using namespace windows_host;
  if (!commit_file(file, directory, path, progress)) return false;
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
bool commit_file(int file, int directory, const char* path, rewrite_progress&) {
  using namespace windows_host;
  HANDLE handle = handle_of(file);
  if (!FlushFileBuffers(handle)) return false;
  if (directory != current_directory) {
    const wchar_t* made_as = made_name_of(file);
    if (made_as == nullptr) return false;
    if (!still_named(handle, handle_of(directory), made_as)) return false;
    return holds_workfile_text(handle);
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
