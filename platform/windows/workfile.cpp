// SPDX-License-Identifier: MIT
// The workfile: TEMPSYSP.TMP in the current folder, made anew or an empty
// one of the caller's replaced, held without write or delete sharing for
// the whole run, and deleted through its own handle at the end.
#include "platform/windows/windows.h"

namespace windows_host {

namespace {

// An ordinary file on a disk, empty, with one name and nothing that makes
// it more than a file: what a run killed before its first write leaves.
bool is_empty_plain_file(HANDLE old) {
  if (GetFileType(old) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(old, &info)) return false;
  constexpr DWORD refused = FILE_ATTRIBUTE_DIRECTORY |
                            FILE_ATTRIBUTE_REPARSE_POINT |
                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE;
  if ((info.dwFileAttributes & refused) != 0) return false;
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) return false;
  return info.nNumberOfLinks == 1;
}

// Whether a file the run opened or made under the workfile's name is the
// entry of that name of the current folder, known as here (no link to a
// file elsewhere), and neither of the run's files.
bool is_own_workfile_entry(HANDLE file, const wchar_t* name,
                           const file_identity& here,
                           const char* parameter_path,
                           const char* update_path) {
  file_identity id;
  if (!identity_of(file, id)) return false;
  if (!is_entry_of(file, here, name + last_element(name))) return false;
  if (names_file(parameter_path, id)) return false;
  return !names_file(update_path, id);
}

// An old workfile, opened as itself, that may be replaced: an empty
// ordinary file of the caller's own, writable, the entry TEMPSYSP.TMP of
// the current folder itself, and neither of the run's files.
bool may_replace_workfile(HANDLE old, const wchar_t* name,
                          const file_identity& here, const char* parameter_path,
                          const char* update_path) {
  if (!is_empty_plain_file(old)) return false;
  if (!owned_by_caller(old)) return false;
  return is_own_workfile_entry(old, name, here, parameter_path, update_path);
}

// The run's workfile, once made: the text the new parameter file must
// hold at its commit.
int kept_workfile = host::no_file;

int keep_workfile(HANDLE handle) {
  kept_workfile = keep_handle(handle);
  return kept_workfile;
}

}  // namespace

HANDLE workfile_handle() { return handle_of(kept_workfile); }

}  // namespace windows_host

namespace host {

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  using namespace windows_host;
  wide_path name;
  if (!to_wide(path, name)) return no_file;
  file_identity here;
  if (!current_folder(here)) return no_file;
  // The caller's alone, as the POSIX program's is, and held sharing
  // nothing for the whole run: no other program reads the text, no other
  // run takes it for an old one, and only this run deletes it.
  private_security own;
  if (!make_private(own)) return no_file;
  SECURITY_ATTRIBUTES made = {sizeof made, &own.descriptor, FALSE};
  constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
  HANDLE handle = CreateFileW(name.text, access, 0, &made, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_EXISTS) return no_file;
    // Opened as itself, a link or junction not followed.
    handle = CreateFileW(name.text, access | READ_CONTROL, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return no_file;
    // An old one is given the same DACL before it holds any text.
    bool replaceable = may_replace_workfile(handle, name.text, here,
                                            parameter_path, update_path);
    if (!replaceable || !give_private(handle, own)) {
      CloseHandle(handle);
      return no_file;
    }
    return keep_workfile(handle);
  }
  // A name that did not exist may still be one of the run's files, or
  // reach another folder.
  if (!is_own_workfile_entry(handle, name.text, here, parameter_path,
                             update_path)) {
    // Where that fails, an empty file of this user's is left, which the
    // next run replaces.
    accept_leftover(mark_for_deletion(handle));
    CloseHandle(handle);
    return no_file;
  }
  return keep_workfile(handle);
}

void close_and_delete(int file, const char*, const rewrite_progress&) {
  using namespace windows_host;
  // Through its own handle, held without delete sharing since it was
  // made: on Windows only this file goes, whatever else its name might
  // stand for (Wine deletes by the handle's path, so there a file a Linux
  // program put under the name in that moment would go in its place).
  // Where neither delete is taken, the workfile stays, holding the text
  // the parameter file holds, and the next run refuses until it is gone.
  HANDLE handle = handle_of(file);
  if (handle != nullptr && !delete_at_once(handle)) {
    accept_leftover(mark_for_deletion(handle));
  }
  close_file(file);
}

}  // namespace host
