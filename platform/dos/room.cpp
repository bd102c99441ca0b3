// SPDX-License-Identifier: MIT
// No write past a drive's free clusters: DOSBox writes a file on a FAT
// image that has no free cluster into the root directory's last sectors
// and reports success, so the run looks at the room (INT 21h 36h) before
// it writes a file, and fails the write, as a DOS that reports the full
// disk does, where the room is not there.
#include "platform/dos/dos.h"

namespace {

using namespace dos;

// The workfile needs one free cluster on the current drive for its first
// write; the new parameter file, for its first, room for every byte the
// workfile holds on its own drive (the old file's clusters freed by then).
int workfile = host::no_file;
unsigned long workfile_bytes;
int new_file = host::no_file;
unsigned new_file_drive;  // 1 for A:, 0 for the current drive

constexpr unsigned current_drive = 0;
constexpr unsigned invalid_drive = 0xFFFF;

unsigned drive_of(const char* path) {
  bool lettered = path[0] != 0 && path[1] == ':';
  return lettered ? (static_cast<unsigned>(path[0]) | 0x20) - 'a' + 1
                  : current_drive;
}

unsigned long free_bytes(unsigned drive) {
  dos_registers r{.ax = service::free_space, .dx = word_of(drive)};
  bool answered = call_dos(r);
  if (!answered || r.ax == invalid_drive) return 0;
  unsigned long cluster = static_cast<unsigned long>(r.ax) * r.cx;
  return cluster * r.bx;
}

}  // namespace

namespace dos {

void watch_workfile_room(int file) { workfile = file; }

void watch_new_file_room(int file, const char* path) {
  new_file = file;
  new_file_drive = drive_of(path);
}

bool room_for_write(int file) {
  if (file == workfile)
    return workfile_bytes != 0 || free_bytes(current_drive) != 0;
  if (file != new_file) return true;
  new_file = host::no_file;  // one look, before the first write
  return free_bytes(new_file_drive) >= workfile_bytes;
}

void count_written(int file, int written) {
  if (file == workfile && written > 0) workfile_bytes += written;
}

// DOSBox writes the files of a drive that is a host folder through a
// buffer of the host's and reports a fixed free room for such a drive:
// what a full host disk does not take is lost without a word when the
// buffer goes. A seek sends it, and past the host file's end there is no
// byte to read: so the text's last byte is read back before a file counts
// as whole. Each file the run makes durable holds the workfile's text.
bool holds_whole_text(int file) {
  if (workfile_bytes == 0) return true;
  unsigned long last = workfile_bytes - 1;
  dos_registers seek{.ax = service::seek_start,
                     .bx = word_of(file),
                     .cx = word_of(last >> 16),
                     .dx = word_of(last)};
  if (!call_dos(seek)) return false;
  unsigned char byte;
  int got = host::read_bytes(file, &byte, 1);
  return got == 1;
}

}  // namespace dos
