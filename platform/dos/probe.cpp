// SPDX-License-Identifier: MIT
// The stack probe build (TOVRIN_STACK_PROBE), never part of the shipped
// program: the stack reserve is painted at the start, and at the end the
// depth the stack reached is written after the run's own output; and the
// names of the open files are kept, so that a file deleted while still
// open (which can damage a FAT) is counted and reported too.
#include "platform/dos/dos.h"

namespace {

using namespace dos;

constexpr unsigned char paint = 0xA5;
unsigned probe_top;

constexpr int probed_handles = 20;
const char* open_names[probed_handles];
unsigned deleted_while_open;

unsigned put_number(char* text, unsigned length, unsigned number) {
  char digits[6];
  unsigned n = 0;
  do digits[n++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) != 0);
  while (n != 0) text[length++] = digits[--n];
  return length;
}

}  // namespace

namespace dos {

void probe_paint(unsigned stack_top) {
  probe_top = stack_top;
  auto* floor = reinterpret_cast<unsigned char*>(stack_top - stack_reserve);
  auto* in_use = static_cast<unsigned char*>(__builtin_frame_address(0)) - 64;
  for (unsigned char* p = floor; p < in_use; ++p) *p = paint;
}

void probe_opened(int file, const char* path) {
  if (file >= 0 && file < probed_handles) open_names[file] = path;
}

void probe_closed(int file) {
  if (file >= 0 && file < probed_handles) open_names[file] = nullptr;
}

void probe_deleting(const char* path) {
  for (const char* name : open_names) {
    if (name != nullptr && same_name(name, path)) ++deleted_while_open;
  }
}

void probe_report() {
  const auto* p =
      reinterpret_cast<const unsigned char*>(probe_top - stack_reserve);
  while (*p == paint) ++p;
  char text[32] = "\r\nSTACK ";
  unsigned length = put_number(text, 8, probe_top - offset_of(p));
  for (const char* c = " OPEN "; *c != 0; ++c) text[length++] = *c;
  length = put_number(text, length, deleted_while_open);
  dos_registers w{.ax = service::write,
                  .bx = 1,
                  .cx = word_of(length),
                  .dx = offset_of(text)};
  call_dos(w);
}

}  // namespace dos
