// SPDX-License-Identifier: MIT
// The turn: the parameter file's folder held for the whole run, and runs
// on files of one folder one at a time.
#include "platform/windows/windows.h"

namespace windows_host {

namespace {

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

// Runs of other users wait on the turn too: everyone may wait for it, and
// release it once theirs (only its holder can).
constexpr DWORD turn_access = SYNCHRONIZE | MUTEX_MODIFY_STATE;

struct open_to_all {
  SECURITY_DESCRIPTOR descriptor;
  alignas(8) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                               SECURITY_MAX_SID_SIZE];
};

bool describe_open_to_all(open_to_all& made) {
  alignas(8) unsigned char everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size)) return false;
  auto* acl = reinterpret_cast<ACL*>(made.acl);
  if (!InitializeAcl(acl, sizeof made.acl, ACL_REVISION)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, turn_access, everyone)) {
    return false;
  }
  if (!InitializeSecurityDescriptor(&made.descriptor,
                                    SECURITY_DESCRIPTOR_REVISION)) {
    return false;
  }
  return SetSecurityDescriptorDacl(&made.descriptor, TRUE, acl, FALSE) != 0;
}

}  // namespace

bool wait_for_turn(const file_identity& folder) {
  wchar_t name[] =
      L"Global\\tovrin-0000000000000000-"
      L"00000000000000000000000000000000";
  constexpr int volume_at = 14;
  constexpr int id_at = volume_at + 17;
  put_hex(name + volume_at, folder.volume);
  put_hex(name + id_at, folder.high);
  put_hex(name + id_at + 16, folder.low);
  open_to_all described;
  SECURITY_ATTRIBUTES shared = {sizeof shared, &described.descriptor, FALSE};
  bool open = describe_open_to_all(described);
  HANDLE mutex = CreateMutexW(open ? &shared : nullptr, FALSE, name);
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

// Released: a run that waits for the turn tells this end from a kill.
void release_turn() {
  if (turn != nullptr) ReleaseMutex(turn);
}

}  // namespace windows_host

namespace host {

int hold_parameter_directory(const char* path) {
  using namespace windows_host;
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
  bool is_folder = identity_of(folder, held) &&
                   GetFileInformationByHandle(folder, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!is_folder) {
    CloseHandle(folder);
    return no_file;
  }
  if (!wait_for_turn(held)) {
    CloseHandle(folder);
    return directory_busy;
  }
  return keep_handle(folder);
}

}  // namespace host
