// SPDX-License-Identifier: MIT
// The workfile: made new, or an empty one replaced, and never one of the
// run's other files under another name.
#include "platform/dos/dos.h"

namespace {

using namespace dos;

bool holds_bytes(int file) {
  dos_registers r{.ax = service::seek_end, .bx = word_of(file)};
  return !call_dos(r) || r.ax != 0 || r.dx != 0;
}

// An existing file under the workfile's name may be replaced only when it
// is an empty, writable, ordinary file: one that holds text may be the
// only copy of someone's file.
bool may_replace_workfile(const char* path, unsigned attributes) {
  if ((attributes & (read_only | volume_label | directory)) != 0) return false;
  int file = open_handle(service::open_read, path, 0);
  if (file == host::no_file) return false;
  bool empty_file = !host::is_device(file) && !holds_bytes(file);
  host::close_file(file);
  return empty_file;
}

}  // namespace

namespace host {

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  // Before DOS 3 no true name: the names typed are compared as DOS takes
  // them, so the same spelling is known.
  char name[path_size];
  bool named = true_name(path, name);
  if (named && names_same_file(name, parameter_path)) return no_file;
  if (named && names_same_file(name, update_path)) return no_file;
  unsigned attributes;
  bool exists = attributes_of(path, attributes);
  if (exists && !may_replace_workfile(path, attributes)) return no_file;
  int file = create_file(path);
  if (file != no_file && is_device(file)) {  // a device of that name
    close_file(file);
    return no_file;
  }
  watch_workfile_room(file);
  return file;
}

}  // namespace host
