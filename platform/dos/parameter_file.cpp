// SPDX-License-Identifier: MIT
// The rewrite of the parameter file: its open, its delete, the new file
// made in its place, and the access given to that once it is whole.
#include "platform/dos/dos.h"

namespace {

using namespace dos;

// A new parameter file carries hidden and system together until its text
// is whole on the disk: a pair that a text file to be updated does not
// carry, so that no later run takes a partial file for one.
constexpr unsigned partial_mark = hidden | system_file;

// Whether this DOS changes the attributes of the closed file at path:
// DOSBox's own DOS keeps those a file is made with on a disk image, and
// then ignores every change, which would leave the mark for good.
bool changes_attributes(const char* path) {
  unsigned before = 0;
  if (!attributes_of(path, before)) return false;
  if (!set_attributes_of(path, before ^ archive)) return false;
#ifdef TOVRIN_FAULT_BUILD
  // DOSBox does not: the test build takes it for a DOS that does, to
  // show what its failures leave in the marked file.
  return true;
#endif
  unsigned after = before;
  bool read_back = attributes_of(path, after);
  return read_back && after != before;
}

}  // namespace

namespace host {

// One program at a time: there is no other run to wait for, and names
// are looked up anew at each step.
int hold_parameter_directory(const char*) { return 0; }

int open_parameter_file(int, const char* path, int, old_file& old) {
  if (!names_one_file(path)) return no_file;
  int file = open_handle(service::open_read, path, 0);
  if (file == no_file) return no_file;
  unsigned attributes = 0;
  bool a_file = !is_device(file) && attributes_of(path, attributes);
  // Partial text of an earlier run, or a system file such as MSDOS.SYS.
  bool marked = (attributes & partial_mark) == partial_mark;
  if (!a_file || marked) {
    close_file(file);
    return no_file;
  }
  // The other rights are not kept on DOS.
  old.replacement_refused = (attributes & read_only) != 0;
  old.attributes = attributes;
  return file;
}

// The path as it stands: one program at a time.
bool delete_parameter_file(int, const char* path, const old_file&,
                           rewrite_progress&) {
  return delete_file(path);
}

// The old attributes in place of the mark. Set by name once the file is
// closed: some DOS versions close an open file whose attributes change, or
// write its entry anew when it is closed. Then every buffer goes to the
// disk, the directory's sector with them.
bool give_access(int file, int, const char* path, const old_file& old,
                 rewrite_progress&) {
  close_file(file);
  bool given = set_attributes_of(path, old.attributes);
  handle_call(service::disk_reset, 0);
  return given;
}

// Made with the mark, closed and opened again for the text: where the
// mark could not be taken off again, the empty file is made anew with
// the old attributes instead, unmarked.
int create_parameter_file(int, const char* path, const old_file& old,
                          rewrite_progress&) {
  int marked = open_handle(service::create, path, partial_mark);
  if (marked == no_file) return no_file;
  close_file(marked);
  if (changes_attributes(path)) {
    return open_handle(service::open_write, path, 0);
  }
  if (!delete_file(path)) return no_file;
  return open_handle(service::create, path, old.attributes & file_attributes);
}

}  // namespace host
