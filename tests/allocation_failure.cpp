// SPDX-License-Identifier: MIT
#include "allocation_failure.h"

#include <stddef.h>

int failing_allocations = 0;

extern "C" void* __real_malloc(size_t count);

extern "C" void* __wrap_malloc(size_t count) {
  if (failing_allocations > 0) {
    --failing_allocations;
    return nullptr;
  }
  return __real_malloc(count);
}
