// SPDX-License-Identifier: MIT
// The INT 21h calls on paths and handles that the other rooms share.
#include "platform/dos/dos.h"

namespace dos {

int path_call(unsigned function, const char* path, unsigned& cx) {
  dos_registers r{
      .ax = word_of(function), .cx = word_of(cx), .dx = offset_of(path)};
  if (!call_dos(r)) return -1;
  cx = r.cx;
  return static_cast<int>(r.ax);
}

int open_handle(unsigned function, const char* path, unsigned cx) {
  int file = path_call(function, path, cx);
  probe_opened(file, path);
  return file < 0 ? host::no_file : file;
}

bool handle_call(unsigned function, int file) {
  dos_registers r{.ax = word_of(function), .bx = word_of(file)};
  return call_dos(r);
}

int create_file(const char* path) {
  return open_handle(service::create, path, 0);
}

bool set_attributes_of(const char* path, unsigned attributes) {
  unsigned cx = attributes & file_attributes;
  return path_call(service::set_attributes, path, cx) >= 0;
}

bool delete_file(const char* path) {
  probe_deleting(path);
  unsigned cx = 0;
  return path_call(service::remove, path, cx) >= 0;
}

bool attributes_of(const char* path, unsigned& attributes) {
  return path_call(service::attributes, path, attributes) >= 0;
}

unsigned create_new_service() {
  return dos_version < dos_3 ? service::create : service::create_new;
}

void write_buffers_to_disk() {
  dos_registers r{.ax = service::disk_reset};
  call_dos(r);
}

}  // namespace dos
