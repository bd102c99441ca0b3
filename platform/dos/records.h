// SPDX-License-Identifier: MIT
// The run's two records on DOS (see platform.h): DOS keeps no owners or
// modes, and names are looked up anew at each step.
#pragma once

namespace host {

// What the open learned about the old parameter file; read-only after it.
struct old_file {
  bool replacement_refused;  // the read-only attribute
  unsigned attributes;       // the attribute bits, given back to the new file
};

// How far the rewrite has come: nothing DOS needs to remember yet.
struct rewrite_progress {};

}  // namespace host
