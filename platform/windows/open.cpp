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

// Whether an entry opened as itself is a link: a reparse point whose tag
// is a name surrogate (a symbolic link, a mount point). Other reparse
// files (cloud placeholders, compressed or deduplicated files) are files
// of their own, with DACLs of their own.
bool is_name_link(HANDLE entry, bool& is_link) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag,
                                    sizeof tag)) {
    return false;
  }
  bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  is_link = reparse && IsReparseTagNameSurrogate(tag.ReparseTag);
  return true;
}

// The entry itself, a link not followed: what the name stands for, so
// that nothing else is deleted in its place; its name read into
// entry_name.
bool read_entry(const wchar_t* path, file_identity& named,
                BY_HANDLE_FILE_INFORMATION& info, entry_name_text& entry_name,
                bool& is_link) {
  HANDLE entry =
      CreateFileW(path, FILE_READ_ATTRIBUTES, share_any, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;
  bool known =
      identity_of(entry, named) && GetFileInformationByHandle(entry, &info) &&
      read_entry_name(entry, entry_name) && is_name_link(entry, is_link);
  CloseHandle(entry);
  return known;
}

// Where the volume keeps write times in steps of 2 s (FAT), a write made
// within 2 s after the open could leave the time as it was read: a file
// written that recently is waited out first, so that any later write
// shows. (exFAT keeps 10 ms, NTFS 100 ns.)
void wait_out_coarse_write_time(HANDLE file) {
  wchar_t system[MAX_PATH + 1];
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr,
                                     nullptr, system, MAX_PATH + 1)) {
    return;
  }
  bool fat = system[0] == L'F' && system[1] == L'A' && system[2] == L'T';
  if (!fat) return;
  FILETIME written;
  if (!GetFileTime(file, nullptr, nullptr, &written)) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  constexpr unsigned long long step = 2 * 10000000ULL;  // 2 s in 100 ns
  unsigned long long since = time_of(now) - time_of(written);
  if (time_of(now) < time_of(written)) since = 0;
  if (since >= step) return;
  Sleep(static_cast<DWORD>((step - since) / 10000) + 1);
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
  // Shared for reading and deleting, not for writing: an editor's save
  // meets a sharing violation while the run reads, rather than being lost
  // with the old file. Writers that share modes do not stop (another
  // machine on a share, Linux programs under Wine) are caught by the
  // delete's look at the write time and size.
  constexpr DWORD share_reading = FILE_SHARE_READ | FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(name.text, GENERIC_READ, share_reading, nullptr,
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
  if (to_rewrite) wait_out_coarse_write_time(file);
  file_identity named;
  BY_HANDLE_FILE_INFORMATION entry_info;
  bool named_by_link = false;
  bool known = to_rewrite && read_entry(name.text, named, entry_info,
                                        old.entry_name, named_by_link);
  if (!known || (!named_by_link && !same_file(named, opened))) {
    CloseHandle(file);
    return no_file;
  }
  const wchar_t* typed = name.text + last_element(name.text);
  if (!typed_as_entry(handle_of(directory), typed, old.entry_name)) {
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
  // A second handle keeps the sharing after the run has read the text and
  // closed its own, until the delete has its handle (see
  // delete_parameter_file).
  HANDLE hold = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &hold, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    CloseHandle(file);
    return no_file;
  }
  old.read_hold = hold;
  return keep_handle(file);
}

}  // namespace host
