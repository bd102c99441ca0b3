// SPDX-License-Identifier: MIT
// Fault injection for the unit tests: the test binary is linked with
// --wrap=malloc, and the next allocations can be made to fail.
#pragma once

// How many of the coming allocations fail.
extern int failing_allocations;
