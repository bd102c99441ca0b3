// SPDX-License-Identifier: MIT
// Fault injection for the unit tests: the test binary is linked with
// --wrap=malloc and --wrap=free, the next allocations can be made to fail,
// and a block written past its end stops the tests when it is freed.
#pragma once

// How many of the coming allocations fail.
extern int failing_allocations;
