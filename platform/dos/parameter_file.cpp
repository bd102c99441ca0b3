// SPDX-License-Identifier: MIT
// The rewrite of the parameter file: its open, its delete, the new file
// made in its place, and the access given to that once it is whole.
//
// From before the old file leaves its name until the new one is whole on
// the disk, the empty file TEMPSYSP.NEW stands in the parameter file's
// folder, and every run of a file in a folder that holds one refuses it
// at the open: the mark that every program of this system makes and
// honours, and the one that holds on every drive DOSBox gives (a host
// folder keeps no attributes; a disk image keeps those a file is made
// with and ignores every change).
#include "platform/dos/dos.h"

namespace {

using namespace dos;

// Hidden and system together: a system file such as MSDOS.SYS, never a
// text file to be updated.
constexpr unsigned system_pair = hidden | system_file;

constexpr char marker_name[] = "TEMPSYSP.NEW";
constexpr unsigned marker_name_length = sizeof marker_name - 1;

// The marker's path: the parameter file's folder, as the path names it,
// and the marker's name, within the 64 bytes DOS takes for a path.
constexpr unsigned path_limit = 64;
char marker_path[path_limit + 1];

// The folder's part of path (up to its last \, / or :) before the
// marker's name; false where the whole passes DOS's limit.
bool set_marker_path(const char* path) {
  unsigned folder_length = 0;
  for (unsigned i = 0; path[i] != 0; ++i) {
    bool separator = path[i] == '\\' || path[i] == '/' || path[i] == ':';
    if (separator) folder_length = i + 1;
  }
  if (folder_length > path_limit - marker_name_length) return false;
  for (unsigned i = 0; i < folder_length; ++i) marker_path[i] = path[i];
  for (unsigned i = 0; i <= marker_name_length; ++i) {
    marker_path[folder_length + i] = marker_name[i];
  }
  return true;
}

// Whether an entry of the marker's name, in any case, stands in the
// folder, or where that cannot be looked at: only "file not found" says
// there is none.
constexpr unsigned file_not_found = 2;
bool marker_stands() {
  dos_registers r{.ax = service::attributes, .dx = offset_of(marker_path)};
  bool found = call_dos(r);
  return found || r.ax != file_not_found;
}

// The marker, made where no entry of its name stands, and put on the disk.
bool make_marker() {
  int marker = open_handle(create_new_service(), marker_path, 0);
  if (marker == host::no_file) return false;
  host::close_file(marker);
  write_buffers_to_disk();
  return true;
}

// A marker that cannot be removed fails nothing: it only refuses later
// runs of the folder, which the manual tells how to clear, and keeps the
// workfile (see marker_stays).
bool marker_left;
void remove_marker() { marker_left = !delete_file(marker_path); }

}  // namespace

namespace dos {

bool marker_stays() { return marker_left; }

}  // namespace dos

namespace host {

// One program at a time: there is no other run to wait for, and names
// are looked up anew at each step.
int hold_parameter_directory(const char*) { return 0; }

int open_parameter_file(int, const char* path, int, old_file& old) {
  if (!names_one_file(path)) return no_file;
  if (!set_marker_path(path)) return no_file;
  if (marker_stands()) return no_file;
  int file = open_handle(service::open_read, path, 0);
  if (file == no_file) return no_file;
  unsigned attributes = 0;
  bool a_file = !is_device(file) && attributes_of(path, attributes);
  bool system_pair_set = (attributes & system_pair) == system_pair;
  if (!a_file || system_pair_set) {
    close_file(file);
    return no_file;
  }
  // The other rights are not kept on DOS.
  old.replacement_refused = (attributes & read_only) != 0;
  old.attributes = attributes;
  return file;
}

// The marker first, then the path as it stands (one program at a time).
// Where the old file keeps its name, nothing is to be marked.
bool delete_parameter_file(int, const char* path, const old_file&,
                           rewrite_progress&) {
  if (!make_marker()) return false;
  if (delete_file(path)) return true;
  remove_marker();
  return false;
}

// A new file only, with the old attributes at once: a disk image in
// DOSBox keeps no later change of them.
int create_parameter_file(int, const char* path, const old_file& old,
                          rewrite_progress&) {
  int file =
      open_handle(create_new_service(), path, old.attributes & file_attributes);
  watch_new_file_room(file, path);
  return file;
}

// The text on the disk first, read back (commit_file). Then the old
// attributes once more, for a DOS that changed them as the text was
// written. Set by name once the file is closed: some DOS versions close
// an open file whose attributes change, or write its entry anew when it
// is closed. Then every buffer goes to the disk, the directory's sector
// with them, and only then does the marker go, and that to the disk too.
bool give_access(int file, int directory, const char* path, const old_file& old,
                 rewrite_progress& progress) {
  if (!commit_file(file, directory, path, progress)) return false;
  close_file(file);
  bool given = set_attributes_of(path, old.attributes);
  write_buffers_to_disk();
  if (!given) return false;
  remove_marker();
  write_buffers_to_disk();
  return true;
}

}  // namespace host
