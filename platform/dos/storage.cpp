// SPDX-License-Identifier: MIT
// Storage for the update lines: the memory between the program's data and
// its stack, handed out upwards, never given back: the few hundred bytes
// of one run's updates are not worth a free list.
#include "platform/dos/dos.h"
#include "textfile/textfile.h"

extern "C" {
extern unsigned char __bss_end[];
}

namespace {

// The stack below the top of the program's memory block keeps
// stack_reserve for itself: the deepest stack of a run, measured by the
// stack probe build, with room to spare.
constexpr unsigned largest_update = line_capacity + 1;
unsigned char* heap_next;
unsigned char* heap_end;

}  // namespace

namespace dos {

bool set_up_storage(unsigned stack_top) {
  heap_next = __bss_end;
  heap_end = reinterpret_cast<unsigned char*>(stack_top - stack_reserve);
  return heap_end - heap_next >= static_cast<int>(largest_update);
}

}  // namespace dos

namespace host {

void* allocate(unsigned count) {
  if (count > static_cast<unsigned>(heap_end - heap_next)) return nullptr;
  void* block = heap_next;
  heap_next += count;
  return block;
}

void release(void*) {}

}  // namespace host
