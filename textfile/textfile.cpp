// SPDX-License-Identifier: MIT
#include "textfile/textfile.h"

#include "platform/platform.h"
#include "textfile/byte_role.h"
#include "textfile/word_scan.h"

namespace {

// Every open stream, linked through the streams themselves, so that the
// process end can write them out: no table to run out of.
text_stream* open_streams;

text_stream standard_output_stream;
bool standard_output_open = false;

void forget_stream(text_stream& stream) {
  for (text_stream** link = &open_streams; *link != nullptr;
       link = &(*link)->next_open) {
    if (*link == &stream) {
      *link = stream.next_open;
      return;
    }
  }
}

void start_stream(text_stream& stream, int file, bool buffered) {
  stream.file = file;
  stream.buffered = buffered;
  stream.at_end = false;
  stream.failed = false;
  stream.pending = 0;
  stream.filled = 0;
  stream.next = 0;
  forget_stream(stream);  // a stream started again is listed once
  stream.next_open = open_streams;
  open_streams = &stream;
}

// Writes the pending bytes; a short write is a failure and sets the error
// state, and the lost bytes are not tried again.
bool write_pending(text_stream& stream) {
  if (stream.pending == 0) return !stream.failed;
  int put = host::write_bytes(stream.file, stream.buffer, stream.pending);
  if (put < 0 || static_cast<unsigned>(put) != stream.pending) {
    stream.failed = true;
  }
  stream.pending = 0;
  return !stream.failed;
}

// Refills an empty read buffer: true when bytes arrived, false at the end
// of the file or on a failed read (the error state tells which). The
// Ctrl-Z after the bytes is the buffer's (see textfile.h).
bool fill_buffer(text_stream& stream) {
  int got = host::read_bytes(stream.file, stream.buffer, stream_buffer_size);
  stream.next = 0;
  stream.filled = got > 0 ? static_cast<unsigned>(got) : 0;
  stream.buffer[stream.filled] = ctrl_z;
  if (got < 0) stream.failed = true;
  if (got <= 0) stream.at_end = true;
  return got > 0;
}

// Moves bytes a word at a time, from before stop, reaching up to a word
// past stop and into: up to stop, or to the first byte before it that may
// need a look of its own. True when such a byte is next, at from. stop is
// an address: a bound a piece ahead may lie past the buffer. Inlined
// everywhere, so that both places stay in registers: TOVRIN.COM is the
// smaller for it too.
[[gnu::always_inline]] inline bool move_plain(const unsigned char*& from,
                                              unsigned char*& into,
                                              address stop) {
  for (;;) {
    scan_word w = load_word(from);
    store_word(into, w);
    scan_word marked = marked_bytes(w);
    unsigned plain = marked == 0 ? sizeof w : bytes_before(marked);
    from += plain;
    into += plain;
    if (address_of(from) >= stop) {
      unsigned over = static_cast<unsigned>(address_of(from) - stop);
      from -= over;
      into -= over;
      return false;
    }
    if (marked != 0) return true;
  }
}

// Moves the bytes of a piece from the read buffer into into, as reading
// delivers them, at most room of them and no further than the buffer
// holds: up to and including a LF, stored as CR LF where crlf asks it
// (one byte past room), or up to a Ctrl-Z, which ends the text. True when
// the piece ended there.
bool move_piece(text_stream& stream, unsigned char*& into, unsigned room,
                bool crlf) {
  const unsigned char* from = stream.buffer + stream.next;
  const unsigned char* end = stream.buffer + stream.filled;
  bool ended = false;
  for (;;) {
    unsigned left = static_cast<unsigned>(end - from);
    unsigned reach = left < room ? left : room;
    if (reach == 0) break;
    unsigned char* start = into;
    if (!move_plain(from, into, address_of(from) + reach)) break;
    room -= static_cast<unsigned>(into - start);
    const unsigned char* lf_at = lf_of_line_end(from);
    if (lf_at != nullptr) {
      from = lf_at + 1;
      into = store_lf(into, crlf);
      ended = true;
      break;
    }
    unsigned char byte = *from++;
    byte_role role = reading_role(byte);
    if (role == byte_role::dropped) continue;
    if (role == byte_role::text_end) {
      stream.at_end = true;
      ended = true;
      break;
    }
    *into++ = byte;  // stored again: the word store may have shifted it
    --room;
  }
  stream.next = static_cast<unsigned>(from - stream.buffer);
  return ended;
}

// The first byte at or after from that reading delivers, or end.
const unsigned char* past_dropped(const unsigned char* from,
                                  const unsigned char* end) {
  while (from != end && reading_role(*from) == byte_role::dropped) ++from;
  return from;
}

// The first two bytes that reading delivers from a piece that starts at
// from, where the buffer shows them: second is no_second_byte where the
// first is a LF or the text ends after it. False where the buffer ends
// first, or the text ends before its first byte.
bool key_in_view(const unsigned char* from, const unsigned char* end,
                 unsigned char& first, unsigned& second) {
  from = past_dropped(from, end);
  if (from == end || reading_role(*from) == byte_role::text_end) return false;
  first = *from++;
  second = no_second_byte;
  if (reading_role(first) == byte_role::line_end) return true;
  from = past_dropped(from, end);
  if (from == end) return false;
  if (reading_role(*from) != byte_role::text_end) second = *from;
  return true;
}

// Moves a whole piece, where the read buffer holds more than a piece past
// from, or ends within it (at its Ctrl-Z, see textfile.h), and into has
// room for one and a CR LF: its LF stored as CR LF where crlf asks it, a
// CR LF taken as its LF, with no count kept but the piece's end. True when
// the piece is whole; false at a lone CR, a CR last in the buffer, or a
// Ctrl-Z (the buffer's end too), next at from, which move_piece takes on.
inline bool move_whole_piece(const unsigned char*& from, unsigned char*& into,
                             bool crlf) {
  const address stop = address_of(from) + line_capacity;
  for (;;) {
    if (!move_plain(from, into, stop)) return true;  // no LF in the piece
    const unsigned char* lf_at = lf_of_line_end(from);
    if (lf_at != nullptr) {
      from = lf_at + 1;
      into = store_lf(into, crlf);
      return true;
    }
    if (reading_role(*from) != byte_role::plain) return false;
    *into++ = *from++;  // another control byte, a plain one here
    if (address_of(from) == stop) return true;
  }
}

// Whether a line of this length and the CR of its LF go into the buffer
// without filling it, and the stream takes them as they come: the common
// case, which needs no look at the bytes but the last. Not with a buffer of
// a few hundred bytes, where the one general loop is worth its code.
bool fits_with_room(const text_stream& stream, unsigned length) {
  return buffers_hold_many_lines && stream.buffered && !stream.failed &&
         stream_buffer_size - stream.pending > length + 1;
}

// A line to be replaced, where the read buffer holds it whole and it has
// no lone CR or Ctrl-Z: moved past, and its replacement stored in its
// place, without leaving the buffers, which have room for a piece and its
// CR LF. False, with nothing moved, where its bytes need the slow path.
bool replaced_in_buffers(const unsigned char*& from, unsigned char*& into,
                         line_replacement replacement, unsigned char first,
                         unsigned second) {
  // The replacement looks the key up anew. Without this mark the compiler
  // keeps the filter's look in a register for it, and every line of the
  // pass pays an instruction more for the few that are replaced.
  asm("" ::: "memory");
  // The old piece is moved only to find its end: its replacement then
  // takes its place.
  const unsigned char* start = from;
  unsigned char* past_old = into;
  if (!move_whole_piece(from, past_old, false)) {
    from = start;
    return false;
  }
  into += replacement(first, second, into);
  return true;
}

enum class whole_pieces { room, hand_over, rest_of_piece };

// Passes whole pieces from the read buffer to the write buffer while the
// write buffer has room for a piece and its CR LF, each that the filter
// takes replaced on the way: lines of LF or CR LF, blank or of one byte, with
// any byte but a lone CR or a Ctrl-Z, which is nearly every line of a text.
// Stops at the start of a piece to be replaced that needs the slow path
// (hand_over), or one whose first bytes the buffer does not show (room),
// or within a piece at a lone CR, a Ctrl-Z or the buffer's end, which
// move_piece takes on (rest_of_piece: piece_room tells what the piece may
// still take).
whole_pieces pass_whole_pieces(const unsigned char*& from,
                               const unsigned char* from_end,
                               unsigned char*& into,
                               const unsigned char* into_end,
                               line_filter filter, line_replacement replacement,
                               unsigned& piece_room) {
  // A piece the read buffer ends within stops at the buffer's Ctrl-Z:
  // move_piece, which knows the end, takes it on.
  while (from != from_end &&
         static_cast<unsigned>(into_end - into) > line_capacity + 2) {
    unsigned char first = from[0];
    unsigned second = from[1];
    if ((needs_look(first) || needs_look(from[1])) &&
        !key_in_view(from, from_end, first, second)) {
      return whole_pieces::room;
    }
    if (filter(first, second)) {
      if (!replaced_in_buffers(from, into, replacement, first, second)) {
        return whole_pieces::hand_over;
      }
      continue;
    }
    unsigned char* start = into;
    if (!move_whole_piece(from, into, true)) {
      piece_room = line_capacity - static_cast<unsigned>(into - start);
      return whole_pieces::rest_of_piece;
    }
  }
  return whole_pieces::room;
}

// Writes out a buffer filled to its end, as soon as it is full, and keeps
// the byte stored past it (the LF of a CR LF) for the next; after a failed
// write nothing is kept, as nothing more is written.
void write_full_buffer(text_stream& stream) {
  unsigned over = stream.pending - stream_buffer_size;
  stream.pending = stream_buffer_size;
  if (!write_pending(stream)) return;
  if (over != 0) stream.buffer[0] = stream.buffer[stream_buffer_size];
  stream.pending = over;
}

}  // namespace

bool open_text(text_stream& stream, const char* path) {
  return start_text(stream, host::open_for_reading(path));
}

bool start_text(text_stream& stream, int file) {
  if (file == host::no_file) return false;
  start_stream(stream, file, true);
  return true;
}

text_stream& standard_output_text() {
  if (!standard_output_open) {
    int file = host::standard_output();
    start_stream(standard_output_stream, file, !host::is_device(file));
    standard_output_open = true;
  }
  return standard_output_stream;
}

read_result read_line(text_stream& stream, text_line& line) {
  unsigned char* into = line.text;
  unsigned char* into_end = line.text + line_capacity;
  if (buffers_hold_many_lines && !stream.at_end &&
      stream.next != stream.filled) {
    const unsigned char* from = stream.buffer + stream.next;
    if (move_whole_piece(from, into, false)) into_end = into;
    stream.next = static_cast<unsigned>(from - stream.buffer);
  }
  while (into != into_end && !stream.at_end) {
    if (stream.next == stream.filled && !fill_buffer(stream)) break;
    if (move_piece(stream, into, static_cast<unsigned>(into_end - into),
                   false)) {
      break;
    }
  }
  if (stream.failed) return read_result::failed;
  line.length = static_cast<unsigned>(into - line.text);
  line.text[line.length] = 0;
  return line.length == 0 ? read_result::end : read_result::line;
}

bool next_plain_line(text_stream& stream, const unsigned char*& bytes,
                     unsigned& count) {
  if (!buffers_hold_many_lines || stream.at_end ||
      stream.next == stream.filled) {
    return false;
  }
  // The buffer's Ctrl-Z stops the look at the latest; a line of
  // line_capacity bytes needs its LF within them.
  const unsigned char* start = stream.buffer + stream.next;
  const unsigned char* from = start;
  const address last_end = address_of(start) + (line_capacity - 1);
  scan_word marked;
  while ((marked = marked_bytes(load_word(from))) == 0) {
    from += sizeof(scan_word);
    if (address_of(from) > last_end) return false;
  }
  from += bytes_before(marked);
  if (address_of(from) > last_end) return false;
  const unsigned char* lf_at = lf_of_line_end(from);
  if (lf_at == nullptr) return false;
  bytes = start;
  count = static_cast<unsigned>(from - start);
  stream.next = static_cast<unsigned>(lf_at + 1 - stream.buffer);
  return true;
}

read_result pass_lines(text_stream& in, text_stream& out, line_filter filter,
                       line_replacement replacement, text_line& line) {
  // One pass from buffer to buffer: the bytes of a line are looked at as
  // they are copied, and only its first two by the filter. A line longer
  // than a line's capacity is passed in pieces, each looked at as a line.
  unsigned piece_room = 0;  // bytes the piece may still take; 0 between
  while (out.buffered && !out.failed && !in.at_end) {
    if (in.next == in.filled && !fill_buffer(in)) break;
    if (buffers_hold_many_lines && piece_room == 0) {
      const unsigned char* from = in.buffer + in.next;
      unsigned char* into = out.buffer + out.pending;
      whole_pieces stop = pass_whole_pieces(from, in.buffer + in.filled, into,
                                            out.buffer + stream_buffer_size,
                                            filter, replacement, piece_room);
      in.next = static_cast<unsigned>(from - in.buffer);
      out.pending = static_cast<unsigned>(into - out.buffer);
      if (stop == whole_pieces::hand_over) break;
      if (in.next == in.filled) continue;  // refilled first
    }
    if (piece_room == 0) {
      unsigned char first;
      unsigned second;
      if (!key_in_view(in.buffer + in.next, in.buffer + in.filled, first,
                       second) ||
          filter(first, second)) {
        break;
      }
      piece_room = line_capacity;
    }
    unsigned out_room = stream_buffer_size - out.pending;
    unsigned char* into = out.buffer + out.pending;
    unsigned char* start = into;
    bool ended = move_piece(
        in, into, piece_room < out_room ? piece_room : out_room, true);
    piece_room = ended ? 0 : piece_room - static_cast<unsigned>(into - start);
    out.pending = static_cast<unsigned>(into - out.buffer);
    if (out.pending >= stream_buffer_size) write_full_buffer(out);
  }
  return read_line(in, line);
}

namespace {

// Writes the bytes, each LF as CR LF. Where the bytes may be read a word
// past their end (a line, with its slack), whole words are moved to the
// last; otherwise whole words while they lie within the bytes.
bool write_bytes(text_stream& stream, const unsigned char* bytes,
                 unsigned length, bool slack) {
  if (stream.failed) return false;
  const unsigned char* end = bytes + length;
  while (bytes != end) {
    unsigned room = stream_buffer_size - stream.pending;
    unsigned left = static_cast<unsigned>(end - bytes);
    const unsigned char* stop = bytes + (left < room ? left : room);
    unsigned char* into = stream.buffer + stream.pending;
    const address words_end = buffers_hold_many_lines && slack
                                  ? address_of(stop)
                                  : address_of(stop) - (sizeof(scan_word) - 1);
    // Where a byte that needs a look stops the words, the loop after them
    // stops at it too: move_plain's answer is not needed.
    if (address_of(bytes) < words_end) move_plain(bytes, into, words_end);
    while (bytes != stop && !needs_look(*bytes)) *into++ = *bytes++;
    if (bytes != stop) {
      unsigned char byte = *bytes++;
      if (reading_role(byte) == byte_role::line_end) {
        into = store_lf(into, true);
      } else {
        *into++ = byte;
      }
    }
    stream.pending = static_cast<unsigned>(into - stream.buffer);
    if (stream.pending >= stream_buffer_size) {
      write_full_buffer(stream);
      if (stream.failed) return false;
    }
  }
  return stream.buffered || write_pending(stream);
}

}  // namespace

bool write_text(text_stream& stream, const unsigned char* bytes,
                unsigned length) {
  return write_bytes(stream, bytes, length, false);
}

namespace {

// A line's text, where the buffer has room for it, stored at once; slack
// as write_bytes takes it.
bool write_stored_line(text_stream& stream, const unsigned char* bytes,
                       unsigned length, bool slack) {
  if (!fits_with_room(stream, length)) {
    return write_bytes(stream, bytes, length, slack);
  }
  stream.pending +=
      store_line_text(stream.buffer + stream.pending, bytes, length);
  return true;
}

}  // namespace

bool write_line(text_stream& stream, const text_line& line) {
  return write_stored_line(stream, line.text, line.length, true);
}

bool write_line_text(text_stream& stream, const unsigned char* bytes,
                     unsigned length) {
  return write_stored_line(stream, bytes, length, false);
}

copy_result copy_stored_text(text_stream& from, text_stream& to) {
  // Read straight into the output buffer: the bytes need no conversion.
  while (!to.failed) {
    unsigned room = stream_buffer_size - to.pending;
    int got = host::read_bytes(from.file, to.buffer + to.pending, room);
    if (got < 0) {
      from.failed = true;
      return copy_result::read_failed;
    }
    if (got == 0) break;
    to.pending += static_cast<unsigned>(got);
    if (to.pending == stream_buffer_size) write_pending(to);
  }
  from.at_end = true;
  if (to.failed || (!to.buffered && !write_pending(to))) {
    return copy_result::write_failed;
  }
  return copy_result::done;
}

bool make_durable(text_stream& stream, int directory, const char* path,
                  host::rewrite_progress& progress) {
  return write_pending(stream) &&
         host::commit_file(stream.file, directory, path, progress);
}

bool write_out_text(text_stream& stream) { return write_pending(stream); }

bool rewind_text(text_stream& stream) {
  if (stream.pending != 0 || stream.failed) return false;
  if (!host::seek_to_start(stream.file)) return false;
  stream.at_end = false;
  stream.filled = 0;
  stream.next = 0;
  return true;
}

void close_text(text_stream& stream) {
  write_pending(stream);
  host::close_file(stream.file);
  forget_stream(stream);
  if (&stream == &standard_output_stream) standard_output_open = false;
}

void close_and_delete_text(text_stream& stream, const char* name,
                           const host::rewrite_progress& progress) {
  write_pending(stream);
  forget_stream(stream);
  host::close_and_delete(stream.file, name, progress);
}

void end_process(int status) {
  while (open_streams != nullptr) close_text(*open_streams);
  host::exit_process(status);
}
