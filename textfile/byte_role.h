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

// The bytes that may have a role of their own lie at or below Ctrl-Z: a
// byte above it needs no look.
constexpr bool needs_look(unsigned char byte) { return byte <= ctrl_z; }

// Marks the bytes of a word that need a look, as bytes_below does.
inline scan_word marked_bytes(scan_word w) {
  return bytes_below(w, ctrl_z + 1);
}
