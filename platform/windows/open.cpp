// SPDX-License-Identifier: MIT
// The parameter file's open: what is no file to rewrite, and what the
// open learns about the old file (its entry, name, identity, rights and
// last write), which every later step checks against.
#include "platform/windows/windows.h"

namespace windows_host {

namespace {

// A console, NUL, a pipe or a printer is no file to rewrite; nor is one
// whose DACL grants no one reading, such as one a run left partial. Its
// descriptor is read into security as it is looked at.
bool is_file_to_rewrite(HANDLE file, BY_HANDLE_FILE_INFORMATION& info,
                        security_descriptor& security) {
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  if (!GetFileInformationByHandle(file, &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  if (!read_security(file, security)) return false;
  return grants_reading(security.bytes);
}

// The entry itself, a link not followed: what the name stands for, so
// that nothing else is deleted in its place; its name read into
// entry_name.
bool read_entry(const wchar_t* path, file_identity& named,
                BY_HANDLE_FILE_INFORMATION& info, entry_name_text& entry_name) {
  HANDLE entry =
      CreateFileW(path, FILE_READ_ATTRIBUTES, share_any, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;
  bool known = identity_of(entry, named) &&
               GetFileInformationByHandle(entry, &info) &&
               read_entry_name(entry, entry_name);
  CloseHandle(entry);
  return known;
}

}  // namespace

}  // namespace windows_host

namespace host {

int open_for_reading(const char* path) {
  using namespace windows_host;
  wide_path name;
  if (!to_wide(path, name)) return no_file;
  return keep_handle(CreateFileW(name.text, GENERIC_READ, share_all, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

int open_parameter_file(int directory, const char* path, int, old_file& old) {
  using namespace windows_host;
  wide_path name;
  if (directory == no_file) return no_file;
  if (!to_wide(path, name)) return no_file;
  HANDLE file = CreateFileW(name.text, GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return no_file;
  // A run in this folder is rewriting a file, or died doing so: the file
  // may be partial, and a drive without DACLs shows it readable.
  if (rewrite_marker_in(handle_of(directory)) != marker_state::absent) {
    CloseHandle(file);
    return no_file;
  }
  file_identity opened;
  BY_HANDLE_FILE_INFORMATION info;
  bool to_rewrite =
      identity_of(file, opened) && is_file_to_rewrite(file, info, old.security);
  file_identity named;
  BY_HANDLE_FILE_INFORMATION entry_info;
  bool known =
      to_rewrite && read_entry(name.text, named, entry_info, old.entry_name);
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

}  // namespace host
