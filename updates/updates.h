// SPDX-License-Identifier: MIT
// The update table: up to 63 replacement lines, each replacing the first
// line not yet replaced whose first two bytes match its own, letters
// compared without case.
#pragma once

#include "textfile/textfile.h"

// An update file of 63 lines is the largest accepted. The 64th line is
// stored before it is refused, so the table has one slot more.
constexpr unsigned max_updates = 63;
constexpr unsigned update_slots = max_updates + 1;

// Fills the table from the update file; fails the run on any problem.
void load_updates(const char* path);

// The table's own operations, which load_updates drives.

// Releases every update still held and empties every slot.
void clear_updates();

enum class add_result { stored, no_storage, no_slot };

// Stores a copy of the text, a line as read (a LF only as its last byte),
// in the next slot, or says why it could not: no storage left for the
// copy, or every slot taken.
add_result add_update(const unsigned char* text, unsigned length);

// The same for a line as read that is these bytes and a LF.
add_result add_plain_line(const unsigned char* bytes, unsigned count);

// How many lines have been stored since the table was cleared.
unsigned updates_loaded();

// Whether an update waits for a line that begins with these bytes: the
// filter of pass_lines.
bool update_may_match(unsigned char first, unsigned second);

// Replaces the line by the first matching update, which is consumed.
void update_line(text_line& line);

// Stores at into, as written, the first update that waits for a line that
// begins with these bytes (one does), which is consumed: the replacement
// of pass_lines.
unsigned store_replacement(unsigned char first, unsigned second,
                           unsigned char* into);

// Writes every update that replaced nothing, in file order; false at the
// first write that fails.
bool append_updates(text_stream& out);
