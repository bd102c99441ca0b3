// SPDX-License-Identifier: MIT
// The marker of a rewrite: TEMPSYSP.NEW in the parameter file's folder,
// the mark the DOS and POSIX programs make and honour too, so that a
// partial file is known for one on a drive that keeps no DACL (FAT,
// exFAT, a Linux folder under Wine) and across programs. It stands from
// before the old file leaves its name until the new one is whole and on
// the disk.
#include <winternl.h>

#include "platform/windows/windows.h"

namespace windows_host {

namespace {

// In upper case, as the DOS program knows it and as the POSIX program,
// which compares names exactly, looks for it.
constexpr wchar_t marker_name[] = L"TEMPSYSP.NEW";

// The marker made anew in folder, held for writing and deleting without
// delete sharing: no Windows program removes it while the run holds it.
HANDLE create_marker_in(HANDLE folder) {
  constexpr ACCESS_MASK access =
      GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  return file_in(folder, marker_name,
                 {access, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_CREATE,
                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT});
}

}  // namespace

marker_state rewrite_marker_in(HANDLE folder) {
  bool found = false;
  bool listed = for_each_entry(folder, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
    if (answers_to(entry, marker_name)) found = true;
  });
  if (found) return marker_state::present;
  return listed ? marker_state::absent : marker_state::unknown;
}

bool make_rewrite_marker(HANDLE folder, host::rewrite_progress& progress) {
  HANDLE made = create_marker_in(folder);
  if (made == INVALID_HANDLE_VALUE) return false;
  progress.marker = made;
  // Its entry on the disk before the old file leaves its name: a crash
  // after that must find the folder marked.
  if (FlushFileBuffers(made)) return true;
  remove_rewrite_marker(progress);
  return false;
}

void remove_rewrite_marker(host::rewrite_progress& progress) {
  HANDLE marker = progress.marker;
  if (marker == nullptr) return;
  progress.marker = nullptr;
  // Through its own handle: on Windows only the marker this run made
  // goes (Wine deletes by the handle's path, so there a file a Linux
  // program put under the name in that moment would go in its place).
  // Where neither delete is taken, it stays and only refuses later runs.
  if (!delete_at_once(marker)) accept_leftover(mark_for_deletion(marker));
  CloseHandle(marker);
}

}  // namespace windows_host
