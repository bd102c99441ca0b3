// SPDX-License-Identifier: MIT
// Names and identity: which names stand for one file, and which two name
// the same one.
#include "platform/dos/dos.h"

namespace dos {

// Before DOS 3 there is no true name: the name as typed, in upper case as
// DOS takes it, so that the same spelling at least is known.
bool true_name(const char* path, char (&name)[path_size]) {
  if (dos_version < dos_3) {
    unsigned i = 0;
    for (; path[i] != 0 && i < path_size - 1; ++i) {
      bool lower = path[i] >= 'a' && path[i] <= 'z';
      name[i] = lower ? static_cast<char>(path[i] - 'a' + 'A') : path[i];
    }
    name[i] = 0;
    return true;
  }
  dos_registers r{
      .ax = service::true_name, .si = offset_of(path), .di = offset_of(name)};
  return call_dos(r);
}

bool same_name(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

bool names_same_file(const char (&workfile)[path_size], const char* path) {
  char name[path_size];
  return path != nullptr && true_name(path, name) && same_name(workfile, name);
}

// A path with a wildcard may stand for another file at each call that
// names it (the open, the delete, the new file), and some DOS versions
// make a file of that very name: a parameter file is named exactly.
bool names_one_file(const char* path) {
  for (; *path != 0; ++path) {
    if (*path == '?' || *path == '*') return false;
  }
  return true;
}

}  // namespace dos
