// SPDX-License-Identifier: MIT
// The host services on MS-DOS: a .COM program in one 64 KiB segment, all
// of them through INT 21h. Built with a 16-bit code model that uses 32-bit
// instructions, so it needs a 386. DOS runs one program at a time: no
// other run can come between two calls, and names are looked up anew at
// each step.
//
// The rooms of this folder:
//   dos.h               this map; the service call and what the rooms share
//   records.h           the run's two records on the parameter file
//   main.cpp            the entry point: the run, or the early failure
//   start.S             the start-up code: the stack below the block's
//                       end, the BSS zeroed, then main.cpp
//   start.h, start.cpp  the backend made ready; the command tail's
//                       arguments; the process end
//   files.cpp           calls on paths and handles: open, create, delete,
//                       attributes
//   names.cpp           names and identity: wildcards, DOS's true name
//   parameter_file.cpp  the rewrite: open, delete, create, giving access
//   workfile.cpp        the workfile
//   io.cpp              reads, writes, commits and closes; devices
//   room.cpp            no write past a drive's free clusters
//   storage.cpp         the updates' storage above the program's data
//   compiler_support.cpp  the copies and fills the compiler may call
//   com.ld              the flat .COM image
// Test builds only, never in the shipped program:
//   faults.cpp          a chosen call to DOS failed, or the program ended
//                       in its place (TOVRIN_FAULT_BUILD)
//   probe.cpp           the deepest stack and files deleted while open
//                       (TOVRIN_STACK_PROBE)
#pragma once

#include "platform/platform.h"

namespace dos {

// A service call names only the registers it sets; the others are 0.
// Words, as DOS reads them: each 32-bit operand costs a prefix byte.
using word = unsigned short;
struct dos_registers {
  word ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
};

constexpr word word_of(unsigned value) { return static_cast<word>(value); }

inline word offset_of(const void* p) {
  return static_cast<word>(reinterpret_cast<unsigned long>(p));
}

// The INT 21h services the program uses, by the AH:AL they are called with.
namespace service {
constexpr unsigned disk_reset = 0x0D00;  // write every buffer to the disk
constexpr unsigned free_space = 0x3600;  // a drive's free clusters
constexpr unsigned create = 0x3C00;      // create or truncate
constexpr unsigned open_read = 0x3D00;   // open for reading
constexpr unsigned open_write = 0x3D01;  // open for writing
constexpr unsigned close = 0x3E00;       // close a handle
constexpr unsigned read = 0x3F00;        // read from a handle
constexpr unsigned write = 0x4000;       // write to a handle
constexpr unsigned remove = 0x4100;      // delete a file
constexpr unsigned seek_start = 0x4200;  // move the file pointer from the start
constexpr unsigned seek_end = 0x4202;    // move it from the end
constexpr unsigned attributes = 0x4300;  // get a file's attributes
constexpr unsigned set_attributes = 0x4301;
constexpr unsigned device_info = 0x4400;  // IOCTL: get device information
constexpr unsigned terminate = 0x4C00;    // end with a return code
constexpr unsigned version = 0x3000;      // get the DOS version
constexpr unsigned true_name = 0x6000;    // DOS 3: canonical path name
constexpr unsigned create_new = 0x5B00;   // DOS 3: create where none stands
constexpr unsigned commit = 0x6800;       // DOS 3.3: commit a file
}  // namespace service

// The test builds' hooks: in the shipped program they are empty and
// vanish.
// The fault build's own first argument is taken off the count and the
// arguments.
#ifdef TOVRIN_FAULT_BUILD
bool injected_failure(const dos_registers& r);
int take_fault_argument(int count, const char* const*& args);
constexpr unsigned fault_arguments = 1;
#else
inline bool injected_failure(const dos_registers&) { return false; }
inline int take_fault_argument(int count, const char* const*&) { return count; }
constexpr unsigned fault_arguments = 0;
#endif

#ifdef TOVRIN_STACK_PROBE
void probe_paint(unsigned stack_top);
void probe_report();
void probe_opened(int file, const char* path);
void probe_closed(int file);
void probe_deleting(const char* path);
#else
inline void probe_paint(unsigned) {}
inline void probe_report() {}
inline void probe_opened(int, const char*) {}
inline void probe_closed(int) {}
inline void probe_deleting(const char*) {}
#endif

// One DOS service; false when DOS reports failure (carry set).
inline bool call_dos(dos_registers& r) {
  if (injected_failure(r)) return false;
  bool carry;
  asm volatile("int $0x21"
               : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx),
                 "+S"(r.si), "+D"(r.di)
               :
               : "memory");
  return !carry;
}

// Attribute bits that a file to be replaced must not carry.
constexpr unsigned read_only = 0x01;
constexpr unsigned hidden = 0x02;
constexpr unsigned system_file = 0x04;
constexpr unsigned volume_label = 0x08;
constexpr unsigned directory = 0x10;
constexpr unsigned archive = 0x20;
// The bits a file may be given; DOS refuses the others.
constexpr unsigned file_attributes = read_only | hidden | system_file | archive;

// files.cpp: a service on a path, with CX, as most of those the program
// uses are: AX, or -1 when DOS reports failure; cx then holds what DOS
// left in CX.
int path_call(unsigned function, const char* path, unsigned& cx);
int open_handle(unsigned function, const char* path, unsigned cx);
bool handle_call(unsigned function, int file);
// A new file, or an existing one truncated, with attributes 0: an
// ordinary file.
int create_file(const char* path);
bool set_attributes_of(const char* path, unsigned attributes);
bool delete_file(const char* path);
// A file's attribute bits, or false when there is no such file.
bool attributes_of(const char* path, unsigned& attributes);
// The service that makes a file only where no entry of its name stands:
// before DOS 3, where one program at a time has looked, the plain create.
unsigned create_new_service();
// Every buffer DOS holds goes to the disk: DOS reports nothing of it.
void write_buffers_to_disk();

// start.cpp: the DOS version, major * 256 + minor, and the versions that
// brought the later services the program uses.
extern unsigned dos_version;
constexpr unsigned dos_3 = 0x0300;     // truename
constexpr unsigned dos_3_30 = 0x031E;  // commit

// names.cpp
constexpr unsigned path_size = 128;
// The fully qualified, upper-case name DOS uses for a path (before DOS 3,
// the path as typed, in upper case), or false where DOS refuses it.
bool true_name(const char* path, char (&name)[path_size]);
bool same_name(const char* a, const char* b);
bool names_same_file(const char (&workfile)[path_size], const char* path);
bool names_one_file(const char* path);

// parameter_file.cpp: a marker this run made and could not remove. The
// workfile then stays, whole: a marker tells whoever finds it that the
// whole text is there, and the manual's recovery deletes the parameter
// file before it copies the workfile back.
bool marker_stays();

// room.cpp: no write past a drive's free clusters. The workfile's first
// write waits for one free cluster on the current drive, the new parameter
// file's for room for the workfile's bytes on its own; where it is not
// there, the write fails without writing.
void watch_workfile_room(int file);
void watch_new_file_room(int file, const char* path);
bool room_for_write(int file);
void count_written(int file, int written);
// The file holds every byte of the text, read back where it ends; the
// file's position is then its end.
bool holds_whole_text(int file);

// storage.cpp: the storage for the updates, between the program's data
// and the stack reserve below stack_top; false where not even one update
// of the largest size fits there.
bool set_up_storage(unsigned stack_top);

// The stack the program keeps below the top of its memory block: its one
// default is the build's (TOVRIN_STACK_RESERVE in CMakeLists.txt).
#ifndef TOVRIN_STACK_RESERVE
#error "TOVRIN_STACK_RESERVE: the build defines it"
#endif
constexpr unsigned stack_reserve = TOVRIN_STACK_RESERVE;

}  // namespace dos
