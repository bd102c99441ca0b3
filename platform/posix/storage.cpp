// SPDX-License-Identifier: MIT
// Storage for the updates, cut from blocks of the heap, and the process
// end.
#include <stdlib.h>
#include <unistd.h>

#include "platform/piece_store.h"
#include "platform/posix/host.h"

namespace host {

namespace {

// The process's storage for the updates, as the heap is the process's.
piece_store pieces;

}  // namespace

void* allocate(unsigned count) {
  return cut_piece(pieces, count, [](unsigned size) { return malloc(size); });
}

void release(void* block) {
  release_piece(pieces, block, [](void* heap_block) { free(heap_block); });
}

void exit_process(int status) { _exit(status); }

}  // namespace host
