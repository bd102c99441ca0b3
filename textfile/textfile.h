// SPDX-License-Identifier: MIT
// Text streams with the MS-DOS conventions: CR dropped and Ctrl-Z ending
// the text on reading, every LF written as CR LF, output collected in a
// buffer of the host's size.
#pragma once

#include "platform/platform.h"
#include "textfile/byte_role.h"
#include "textfile/word_scan.h"

constexpr unsigned stream_buffer_size = host::stream_buffer_size;
constexpr unsigned line_capacity = 199;  // bytes of one line, LF included

// Whether the buffers are large enough to hold many whole pieces with room
// to spare: with a buffer of a few hundred bytes (DOS), most pieces would
// meet its end, and the word-at-a-time paths would not pay for their code.
constexpr bool buffers_hold_many_lines =
    stream_buffer_size >= 8 * line_capacity;

// Room past the end of the line and stream buffers, so that bytes can be
// moved a machine word at a time without a check at every word.
constexpr unsigned word_slack = sizeof(scan_word);

// The buffers' invariants, on which the word-at-a-time paths rest:
// - The slack: a word may be loaded or stored at any byte of a buffer's
//   data, reaching up to a word past it, into the slack; so may the LF of
//   a CR LF whose CR filled a write buffer, which waits there for the next.
// - The Ctrl-Z after the data: wherever the read buffer holds bytes not
//   yet delivered (next != filled), a Ctrl-Z stands at filled, which
//   fill_buffer stores. A byte that needs a look and ends the text, it
//   stops every look ahead and every move of whole words at the buffer's
//   end at the latest, as a Ctrl-Z of the text would, and leaves the rest
//   to the one path that knows the end; being no LF, it lets the byte
//   after a CR be looked at without a check of the end.
// - Every byte that has a role of its own needs a look, and marked_bytes
//   marks a byte exactly where it needs one: a byte moved within a word,
//   with no look of its own, has no role.
constexpr bool every_role_needs_a_look() {
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (reading_role(byte) != byte_role::plain && !needs_look(byte)) {
      return false;
    }
  }
  return true;
}
constexpr bool words_marked_where_a_look_is_needed() {
  for (unsigned byte = 0; byte < 256; ++byte) {
    bool marked = marked_bytes(low_bits * byte) != 0;
    if (marked != needs_look(byte)) return false;
  }
  return true;
}
constexpr unsigned char cr_last_in_buffer[] = {cr, ctrl_z};
static_assert(word_slack >= sizeof(scan_word));
static_assert(every_role_needs_a_look());
static_assert(words_marked_where_a_look_is_needed());
static_assert(look_limit <= 128, "bytes_below marks only bytes below 128");
static_assert(needs_look(ctrl_z));
static_assert(reading_role(ctrl_z) == byte_role::text_end);
static_assert(lf_of_line_end(cr_last_in_buffer) == nullptr);

// One line as read: bytes with a length, NUL being an ordinary byte, a LF
// only as the last byte, and a NUL after the last byte.
struct text_line {
  unsigned char text[line_capacity + 1 + word_slack];
  unsigned length;
};

struct text_stream {
  int file;
  bool buffered;     // false for a device (a console): output goes out at once
  bool at_end;       // the text has ended: reads yield nothing
  bool failed;       // a read or a write failed: nothing more is done
  unsigned pending;  // writing: bytes not yet written to the file
  unsigned filled;   // reading: bytes in the buffer
  unsigned next;     // reading: the next byte to deliver
  text_stream* next_open;  // the list of open streams
  unsigned char buffer[stream_buffer_size + word_slack];
};

enum class read_result { line, end, failed };

// An existing file, for reading.
bool open_text(text_stream& stream, const char* path);

// A stream on a file the host opened: false when it opened none.
bool start_text(text_stream& stream, int file);

// Standard output, opened on first use.
text_stream& standard_output_text();

read_result read_line(text_stream& stream, text_line& line);

// The next line, where the read buffer shows it whole as bytes that need
// no look, up to its LF or CR LF: the bytes in place, and their count (the
// line as read is those bytes and a LF), the stream moved past the line.
// False, with nothing moved, for any other line: read_line takes it. Only
// where buffers_hold_many_lines.
bool next_plain_line(text_stream& stream, const unsigned char*& bytes,
                     unsigned& count);

// Whether a line that begins with these bytes is to be replaced; second is
// no_second_byte for a line of one byte.
constexpr unsigned no_second_byte = 256;
using line_filter = bool (*)(unsigned char first, unsigned second);

// Stores at into, as written (its LF as CR LF), the replacement of a line
// that begins with these bytes, which the filter took, and gives the count
// stored: at most a piece and its CR. The replaced line is not needed.
// Only where buffers_hold_many_lines is one called; elsewhere it may be
// nullptr.
using line_replacement = unsigned (*)(unsigned char first, unsigned second,
                                      unsigned char* into);

// Reads lines as read_line does and writes them to out as write_line
// would: each that the filter refuses at once, without a copy into a line;
// each that it takes replaced on the way, where the buffers hold it whole
// and its bytes need no slow path. Any other line that the filter takes is
// returned, read into line, for the caller to change and write; so is a line
// whose first bytes the read buffer does not hold whole: the caller's own look
// decides. The first bytes asked about are those reading delivers, CRs dropped.
read_result pass_lines(text_stream& in, text_stream& out, line_filter filter,
                       line_replacement replacement, text_line& line);

bool write_text(text_stream& stream, const unsigned char* bytes,
                unsigned length);
bool write_line(text_stream& stream, const text_line& line);

// Copies exactly count bytes of a line's text, a word at a time where
// that pays (see buffers_hold_many_lines).
inline void copy_line_bytes(unsigned char* into, const unsigned char* from,
                            unsigned count) {
  if (buffers_hold_many_lines) {
    copy_bytes(into, from, count);
  } else {
    __builtin_memcpy(into, from, count);
  }
}

// A line's text moved to into as it stands, made as written: its LF,
// which only its last byte may be, becomes CR LF. The bytes into gained:
// length, or one more.
inline unsigned stored_line_end(unsigned char* into, unsigned length) {
  if (length == 0 || reading_role(into[length - 1]) != byte_role::line_end) {
    return length;
  }
  return static_cast<unsigned>(store_lf(into + length - 1, true) - into);
}

// A line's text stored at into as written, into having room for it and
// its CR: the bytes stored.
inline unsigned store_line_text(unsigned char* into, const unsigned char* bytes,
                                unsigned length) {
  copy_line_bytes(into, bytes, length);
  return stored_line_end(into, length);
}

// Writes the text of a line stored elsewhere, as write_text would: its
// bytes hold a LF only as the last, as every line read does.
bool write_line_text(text_stream& stream, const unsigned char* bytes,
                     unsigned length);

enum class copy_result { done, read_failed, write_failed };

// Moves the rest of a stream's bytes into another as they stand on the
// disk: for a file written only through write_text, such as the workfile,
// a loop of read_line and write_line would give the same bytes back.
copy_result copy_stored_text(text_stream& from, text_stream& to);

// Pending output written out, then committed to the disk together with
// the file's entry in directory, the one its name was made in (see
// host::commit_file); false, too, where that name no longer stands for it.
bool make_durable(text_stream& stream, int directory, const char* path,
                  host::rewrite_progress& progress);

// Pending output written out; false where a write of it failed, now or
// before.
bool write_out_text(text_stream& stream);

// The file repositioned to its start and the end state cleared, for
// reading what was written. Only a stream with nothing pending and no
// failure is rewound (make it durable first): a lost write is never
// forgotten here.
bool rewind_text(text_stream& stream);

// Pending output written out and the file closed; nothing is reported.
void close_text(text_stream& stream);

// The stream's file closed and its name in the current directory deleted,
// where the name still stands for it; nothing is reported.
void close_and_delete_text(text_stream& stream, const char* name,
                           const host::rewrite_progress& progress);

// Writes out and closes every open stream, then ends the process.
[[noreturn]] void end_process(int status);
