// SPDX-License-Identifier: MIT
// The fault build (TOVRIN_FAULT_BUILD), never part of the shipped program:
// its first argument, a number and a letter, makes that call to DOS fail
// (F, as DOS reports a failure) or end the program in its place (E, with
// ERRORLEVEL 3, DOS closing its files as after a Ctrl-C), or stop there
// for good (P, until DOSBox is killed: a crash with nothing closed).
// Calls are counted from the first after the arguments are read; writes
// to standard output are not counted, nor the end.
#include "platform/dos/dos.h"

namespace {

unsigned fault_at;
char fault_kind;
unsigned calls_made;

}  // namespace

namespace dos {

bool injected_failure(const dos_registers& r) {
  bool output = r.ax >> 8 == service::write >> 8 && r.bx == 1;
  bool end = r.ax >> 8 == service::terminate >> 8;
  bool counted = fault_at != 0 && !output && !end;
  if (!counted || ++calls_made != fault_at) return false;
  if (fault_kind == 'E') asm volatile("int $0x21" : : "a"(0x4C03));
  while (fault_kind == 'P') asm volatile("" ::: "memory");
  return true;
}

int take_fault_argument(int count, const char* const*& args) {
  if (count == 0) return 0;
  const char* c = args[0];
  for (; *c >= '0' && *c <= '9'; ++c) fault_at = fault_at * 10 + (*c - '0');
  fault_kind = *c;
  args += 1;
  return count - 1;
}

}  // namespace dos
