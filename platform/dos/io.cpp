// SPDX-License-Identifier: MIT
// Reads, writes, commits and closes on handles; devices.
#include "platform/dos/dos.h"

namespace {

using namespace dos;

// The device bit of the device information word.
constexpr unsigned is_device_bit = 0x80;

}  // namespace

namespace host {

// A name with a wildcard stands for whichever file DOS lists first.
int open_for_reading(const char* path) {
  if (!names_one_file(path)) return no_file;
  return open_handle(service::open_read, path, 0);
}

int read_bytes(int file, unsigned char* into, unsigned count) {
  dos_registers r{.ax = service::read,
                  .bx = word_of(file),
                  .cx = word_of(count),
                  .dx = offset_of(into)};
  return call_dos(r) ? static_cast<int>(r.ax) : -1;
}

int write_bytes(int file, const unsigned char* from, unsigned count) {
  if (!room_for_write(file)) return -1;
  dos_registers r{.ax = service::write,
                  .bx = word_of(file),
                  .cx = word_of(count),
                  .dx = offset_of(from)};
  int written = call_dos(r) ? static_cast<int>(r.ax) : -1;
  count_written(file, written);
  return written;
}

bool seek_to_start(int file) {
  dos_registers r{.ax = service::seek_start, .bx = word_of(file)};
  return call_dos(r) && r.ax == 0 && r.dx == 0;
}

// No name to check: one program at a time, so the name stands for the
// file this run made until this run changes it.
bool commit_file(int file, int, const char*, rewrite_progress&) {
  // Commit arrived with DOS 3.3 and writes the directory entry too;
  // before it, a close was the only way.
  bool committed = dos_version < dos_3_30 || handle_call(service::commit, file);
  if (!committed) return false;
  return holds_whole_text(file);
}

void close_file(int file) {
  handle_call(service::close, file);
  probe_closed(file);
}

void close_and_delete(int file, const char* name, const rewrite_progress&) {
  // Closed first: deleting an open file can leave the FAT damaged.
  close_file(file);
  if (marker_stays()) return;
  delete_file(name);
}

clone_result clone_file(int, int) { return clone_result::refused; }

int standard_output() { return 1; }

bool is_device(int file) {
  dos_registers r{.ax = service::device_info, .bx = word_of(file)};
  return call_dos(r) && (r.dx & is_device_bit) != 0;
}

}  // namespace host
