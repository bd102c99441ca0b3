// SPDX-License-Identifier: MIT
// Storage cut into pieces of the sizes asked for, from a few larger blocks
// of the host's heap. A run asks for some dozens of small pieces (its
// updates), each held until its update is consumed: the heap's own
// bookkeeping for each piece would cost more than the rest of their
// handling. A piece's release counts it off; once no piece is held, the
// blocks go back to the heap.
#pragma once

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TOVRIN_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define TOVRIN_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define TOVRIN_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define TOVRIN_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#endif
#endif
#ifndef TOVRIN_POISON
#define TOVRIN_POISON(at, size) ((void)(at), (void)(size))
#define TOVRIN_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

// Bytes asked of the heap for a block, its link included: room for the
// short updates of a whole run in one, and for 19 of the longest (199
// bytes and their NUL, on 16-byte boundaries).
constexpr unsigned piece_block_size = 4096;

// Pieces start on this boundary, so that any object may be stored in one.
constexpr unsigned piece_alignment = alignof(max_align_t);

struct piece_block {
  piece_block* older;
};

struct piece_store {
  piece_block* newest;  // the block pieces are cut from; nullptr: none
  unsigned char* next;  // the first free byte of the newest block
  unsigned left;        // free bytes from next to the block's end
  unsigned held;        // pieces handed out and not yet released
};

constexpr unsigned round_to_alignment(unsigned count) {
  return (count + piece_alignment - 1) / piece_alignment * piece_alignment;
}

constexpr unsigned block_header = round_to_alignment(sizeof(piece_block));

// A piece of count bytes, or nullptr where the heap has no block for it.
// get_block(size) gives a block of size bytes from the heap, or nullptr.
template <typename heap_get>
void* cut_piece(piece_store& store, unsigned count, heap_get get_block) {
  // The room left is always whole steps of the alignment, so a count that
  // fits fits rounded up too.
  if (count > store.left) {
    if (count > ~0u - block_header - piece_alignment) return nullptr;
    unsigned rounded = round_to_alignment(count);
    unsigned size = rounded > piece_block_size - block_header
                        ? rounded + block_header
                        : piece_block_size;
    auto* block = static_cast<piece_block*>(get_block(size));
    if (block == nullptr) return nullptr;
    block->older = store.newest;
    store.newest = block;
    store.next = reinterpret_cast<unsigned char*>(block) + block_header;
    store.left = size - block_header;
    TOVRIN_POISON(store.next, store.left);
  }
  unsigned rounded = round_to_alignment(count);
  void* piece = store.next;
  store.next += rounded;
  store.left -= rounded;
  ++store.held;
  TOVRIN_UNPOISON(piece, count);
  return piece;
}

// Counts a piece off; once none is held, every block goes back to the
// heap through put_block(block).
template <typename heap_put>
void release_piece(piece_store& store, void* piece, heap_put put_block) {
  if (piece == nullptr || store.held == 0) return;
  if (--store.held != 0) return;
  while (store.newest != nullptr) {
    piece_block* older = store.newest->older;
    put_block(store.newest);
    store.newest = older;
  }
  store.next = nullptr;
  store.left = 0;
}
