// The update table: up to 63 replacement lines, each replacing the first
// line not yet replaced whose first two bytes match its own, letters
// compared without case.
#pragma once

#include "textfile/textfile.h"

constexpr unsigned update_slots = 64;

// Fills the table from the update file; fails the run on any problem.
void load_updates(const char* path);

// Replaces the line by the first matching update, which is consumed.
void update_line(text_line& line);

// Writes every update that replaced nothing, in file order; false at the
// first write that fails.
bool append_updates(text_stream& out);
