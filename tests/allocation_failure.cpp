// SPDX-License-Identifier: MIT
#include "allocation_failure.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int failing_allocations = 0;

extern "C" void* __real_malloc(size_t count);
extern "C" void __real_free(void* block);

namespace {

// Each block handed out is followed by these bytes, checked when it is
// freed: a write past a block's end (its size one short) shows there,
// without a sanitizer.
constexpr unsigned char guard[8] = {0xde, 0xad, 0xbe, 0xef,
                                    0xfe, 0xed, 0xfa, 0xce};
constexpr int tracked = 4096;
struct block {
  void* at;
  size_t count;
};
block blocks[tracked];

block* slot_of(void* at) {
  for (block& b : blocks) {
    if (b.at == at) return &b;
  }
  return nullptr;
}

}  // namespace

extern "C" void* __wrap_malloc(size_t count) {
  if (failing_allocations > 0) {
    --failing_allocations;
    return nullptr;
  }
  block* free_slot = slot_of(nullptr);
  if (free_slot == nullptr) return __real_malloc(count);  // not guarded
  auto* at = static_cast<unsigned char*>(__real_malloc(count + sizeof guard));
  if (at == nullptr) return nullptr;
  memcpy(at + count, guard, sizeof guard);
  // A block freed where free is not wrapped may come back at its address.
  block* stale = slot_of(at);
  *(stale != nullptr ? stale : free_slot) = {at, count};
  return at;
}

extern "C" void __wrap_free(void* at) {
  block* known = at == nullptr ? nullptr : slot_of(at);
  if (known != nullptr) {
    if (memcmp(static_cast<unsigned char*>(at) + known->count, guard,
               sizeof guard) != 0) {
      fprintf(stderr, "a write past the end of a block of %zu bytes\n",
              known->count);
      abort();
    }
    *known = {nullptr, 0};
  }
  __real_free(at);
}
