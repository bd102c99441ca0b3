// SPDX-License-Identifier: MIT
// What the MS-DOS text rules do with each byte, said once for every reader
// and the writer: on reading a CR is dropped, a LF ends a line and a
// Ctrl-Z ends the text; on writing a LF is stored as CR LF. Every other
// byte passes as it is.
#pragma once

#include "textfile/word_scan.h"

constexpr unsigned char cr = 13;
constexpr unsigned char lf = 10;
constexpr unsigned char ctrl_z = 26;

enum class byte_role : unsigned char { plain, line_end, dropped, text_end };

constexpr byte_role reading_role(unsigned char byte) {
  if (byte == lf) return byte_role::line_end;
  if (byte == cr) return byte_role::dropped;
  if (byte == ctrl_z) return byte_role::text_end;
  return byte_role::plain;
}

// Where a line end starts at at, the place of its LF: at itself, or the
// byte after a CR that a LF follows, read as that LF since a CR is dropped
// (the line end of nearly every line, taken at once by the paths that look
// ahead). nullptr where no line end starts at at. The byte after a CR is
// read, so one must follow (see the read buffer's invariants in
// textfile.h).
constexpr const unsigned char* lf_of_line_end(const unsigned char* at) {
  if (at[0] == lf) return at;
  if (at[0] == cr && at[1] == lf) return at + 1;
  return nullptr;
}

// A line's LF stored at into as read, or as written, where a LF is CR LF:
// the place after it.
constexpr unsigned char* store_lf(unsigned char* into, bool as_written) {
  if (as_written) *into++ = cr;
  *into++ = lf;
  return into;
}

// The bytes that may have a role of their own lie below this one: a byte
// at or above it needs no look.
constexpr unsigned look_limit = ctrl_z + 1;

constexpr bool needs_look(unsigned char byte) { return byte < look_limit; }

// Marks the bytes of a word that need a look, as bytes_below does.
constexpr scan_word marked_bytes(scan_word w) {
  return bytes_below(w, look_limit);
}
