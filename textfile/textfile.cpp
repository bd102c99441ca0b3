// SPDX-License-Identifier: MIT
#include "textfile/textfile.h"

#include "platform/platform.h"
#include "textfile/word_scan.h"

namespace {

constexpr unsigned char cr = 13;
constexpr unsigned char lf = 10;
constexpr unsigned char ctrl_z = 26;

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
// of the file or on a failed read (the error state tells which).
bool fill_buffer(text_stream& stream) {
  int got = host::read_bytes(stream.file, stream.buffer, stream_buffer_size);
  stream.next = 0;
  stream.filled = got > 0 ? static_cast<unsigned>(got) : 0;
  if (got < 0) stream.failed = true;
  if (got <= 0) stream.at_end = true;
  return got > 0;
}

// Moves bytes a word at a time, reaching into the slack past both buffers,
// up to stop or to the first byte that needs a look of its own (Ctrl-Z or
// below: CR, LF, Ctrl-Z and a few other control bytes). True when such a
// byte is next, at from.
inline bool move_plain(const unsigned char*& from, unsigned char*& into,
                       const unsigned char* stop) {
  while (from != stop) {
    scan_word w = load_word(from);
    store_word(into, w);
    scan_word special = bytes_below(w, ctrl_z + 1);
    unsigned plain = special == 0 ? sizeof w : bytes_before(special);
    unsigned rest = static_cast<unsigned>(stop - from);
    if (plain >= rest) {
      from = stop;
      into += rest;
      return false;
    }
    from += plain;
    into += plain;
    if (special != 0) return true;
  }
  return false;
}

// Copies from the read buffer into the line, up to and including a LF,
// dropping CR and stopping at Ctrl-Z, while both have room. True when the
// line is complete.
bool copy_text(text_stream& stream, unsigned char*& line_end,
               const unsigned char* into_end) {
  unsigned char* into = line_end;
  const unsigned char* from = stream.buffer + stream.next;
  unsigned room = static_cast<unsigned>(into_end - into);
  unsigned left = stream.filled - stream.next;
  // into never gets ahead of from, so this bound holds both.
  const unsigned char* stop = from + (left < room ? left : room);
  bool done = false;
  while (move_plain(from, into, stop)) {
    unsigned char byte = *from++;
    if (byte == ctrl_z) {
      stream.at_end = true;
      break;
    }
    if (byte == cr) {
      // Nearly always the CR of a CR LF: take the LF at once.
      if (from == stop || *from != lf) continue;
      byte = *from++;
    }
    *into++ = byte;  // stored again: the word store may have shifted it
    if (byte == lf) {
      done = true;
      break;
    }
  }
  stream.next = static_cast<unsigned>(from - stream.buffer);
  line_end = into;
  return done;
}

// The second element of the key of a piece that starts at from, where its
// first bytes are plain to see: no CR or Ctrl-Z among them, and both in
// the buffer's left bytes unless the first is a LF. False otherwise.
inline bool plain_key(const unsigned char* from, unsigned left,
                      unsigned& second) {
  unsigned char first = from[0];
  if (first == cr || first == ctrl_z) return false;
  if (first == lf) {
    second = no_second_byte;
    return true;
  }
  if (left < 2 || from[1] == cr || from[1] == ctrl_z) return false;
  second = from[1];
  return true;
}

enum class plain_stop { room, hand_over, other };

// Passes lines from one buffer to the other while both have room for a
// whole piece and a CR LF, lines ending in LF or CR LF with no other CR or
// Ctrl-Z: nearly every line of a text, with no count kept of a piece.
// Stops at the start of a piece; where that piece is to be handed over
// (hand_over), or is passed the long way (other; asked tells whether the
// filter has let it pass already).
plain_stop pass_plain_lines(const unsigned char*& from,
                            const unsigned char* from_end, unsigned char*& into,
                            unsigned char* into_end, line_filter may_change,
                            bool& asked) {
  while (static_cast<unsigned>(from_end - from) > line_capacity + 1 &&
         static_cast<unsigned>(into_end - into) > line_capacity + 1) {
    unsigned second;
    if (!plain_key(from, static_cast<unsigned>(from_end - from), second)) {
      return plain_stop::other;
    }
    if (may_change(from[0], second)) return plain_stop::hand_over;
    const unsigned char* start = from;
    const unsigned char* stop = from + line_capacity;
    for (;;) {
      scan_word w = load_word(from);
      store_word(into, w);
      scan_word special = bytes_below(w, ctrl_z + 1);
      unsigned plain = special == 0 ? sizeof w : bytes_before(special);
      from += plain;
      into += plain;
      if (from >= stop) {  // a whole piece, and no LF in it
        into -= from - stop;
        from = stop;
        break;
      }
      if (special == 0) continue;
      unsigned char byte = *from;
      if (byte == lf || (byte == cr && from[1] == lf)) {
        from += byte == lf ? 1 : 2;
        *into++ = cr;
        *into++ = lf;
        break;
      }
      if (byte == cr || byte == ctrl_z) {
        into -= from - start;
        from = start;
        asked = true;
        return plain_stop::other;
      }
      *into++ = *from++;  // another control byte, a plain one here
      if (from == stop) break;
    }
  }
  return plain_stop::room;
}

// Puts one byte into the write buffer, writing the buffer out when full.
bool put_byte(text_stream& stream, unsigned char byte) {
  stream.buffer[stream.pending++] = byte;
  return stream.pending != stream_buffer_size || write_pending(stream);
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
  while (into != into_end && !stream.at_end) {
    if (stream.next == stream.filled && !fill_buffer(stream)) break;
    if (copy_text(stream, into, into_end)) break;
  }
  if (stream.failed) return read_result::failed;
  line.length = static_cast<unsigned>(into - line.text);
  line.text[line.length] = 0;
  return line.length == 0 ? read_result::end : read_result::line;
}

read_result pass_lines(text_stream& in, text_stream& out,
                       line_filter may_change, text_line& line) {
  // One pass from buffer to buffer: the bytes of a line are looked at as
  // they are copied, and only its first two by the filter. A line longer
  // than a line's capacity is passed in pieces, each looked at as a line.
  unsigned piece = 0;  // bytes of the current piece passed so far
  bool asked = false;  // the filter has let the current piece pass
  while (out.buffered && !out.failed && !in.at_end) {
    if (in.next == in.filled && !fill_buffer(in)) break;
    const unsigned char* from = in.buffer + in.next;
    if (piece == 0 && !asked) {
      unsigned char* into = out.buffer + out.pending;
      plain_stop stop =
          pass_plain_lines(from, in.buffer + in.filled, into,
                           out.buffer + stream_buffer_size, may_change, asked);
      in.next = static_cast<unsigned>(from - in.buffer);
      out.pending = static_cast<unsigned>(into - out.buffer);
      if (stop == plain_stop::hand_over) break;
      if (in.next == in.filled) continue;  // the next piece is not read yet
    }
    unsigned left = in.filled - in.next;
    if (piece == 0 && !asked) {
      unsigned second;
      if (!plain_key(from, left, second) || may_change(from[0], second)) break;
    }
    asked = true;
    unsigned room = stream_buffer_size - out.pending;
    unsigned count = line_capacity - piece;
    if (left < count) count = left;
    if (room < count) count = room;
    const unsigned char* start = from;
    unsigned char* into = out.buffer + out.pending;
    bool special = move_plain(from, into, from + count);
    piece += static_cast<unsigned>(from - start);
    out.pending = static_cast<unsigned>(into - out.buffer);
    if (special) {
      unsigned char byte = *from++;
      if (byte == ctrl_z) {
        in.at_end = true;
      } else if (byte == lf) {
        piece = line_capacity;  // the piece ends
        if (put_byte(out, cr)) put_byte(out, lf);
      } else if (byte != cr) {  // a CR is dropped
        ++piece;
        put_byte(out, byte);
      }
    }
    in.next = static_cast<unsigned>(from - in.buffer);
    if (piece == line_capacity) {
      piece = 0;
      asked = false;
    }
    if (out.pending == stream_buffer_size) write_pending(out);
  }
  return read_line(in, line);
}

bool write_text(text_stream& stream, const unsigned char* bytes,
                unsigned length) {
  if (stream.failed) return false;
  const unsigned char* end = bytes + length;
  while (bytes != end) {
    // Copy the bytes before the next LF, as far as the buffer has room,
    // whole words while they lie within the text.
    unsigned room = stream_buffer_size - stream.pending;
    unsigned left = static_cast<unsigned>(end - bytes);
    const unsigned char* stop = bytes + (left < room ? left : room);
    unsigned char* into = stream.buffer + stream.pending;
    while (static_cast<unsigned>(stop - bytes) >= sizeof(scan_word)) {
      scan_word w = load_word(bytes);
      store_word(into, w);
      scan_word lfs = bytes_equal(w, lf);
      unsigned plain = lfs == 0 ? sizeof w : bytes_before(lfs);
      bytes += plain;
      into += plain;
      if (lfs != 0) break;
    }
    while (bytes != stop && *bytes != lf) *into++ = *bytes++;
    stream.pending = static_cast<unsigned>(into - stream.buffer);
    if (stream.pending == stream_buffer_size) {
      if (!write_pending(stream)) return false;
    } else if (bytes != end) {  // a LF, stored as CR LF
      ++bytes;
      if (!put_byte(stream, cr) || !put_byte(stream, lf)) return false;
    }
  }
  return stream.buffered || write_pending(stream);
}

bool write_line(text_stream& stream, const text_line& line) {
  return write_text(stream, line.text, line.length);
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

bool make_durable(text_stream& stream, int directory, const char* path) {
  return write_pending(stream) &&
         host::commit_file(stream.file, directory, path);
}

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

void close_and_delete_text(text_stream& stream, const char* name) {
  write_pending(stream);
  forget_stream(stream);
  host::close_and_delete(stream.file, name);
}

void end_process(int status) {
  while (open_streams != nullptr) close_text(*open_streams);
  host::exit_process(status);
}
