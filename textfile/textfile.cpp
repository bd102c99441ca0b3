#include "textfile/textfile.h"

#include "platform/platform.h"

namespace {

constexpr unsigned char cr = 13;
constexpr unsigned char lf = 10;
constexpr unsigned char ctrl_z = 26;

// Every open stream, so that the process end can write them out.
constexpr unsigned max_open_streams = 5;
text_stream* open_streams[max_open_streams];

text_stream standard_output_stream;
bool standard_output_open = false;

void start_stream(text_stream& stream, int file, bool buffered) {
  stream.file = file;
  stream.buffered = buffered;
  stream.at_end = false;
  stream.failed = false;
  stream.pending = 0;
  stream.filled = 0;
  stream.next = 0;
  for (text_stream*& slot : open_streams) {
    if (slot == nullptr) {
      slot = &stream;
      return;
    }
  }
}

void forget_stream(text_stream& stream) {
  for (text_stream*& slot : open_streams) {
    if (slot == &stream) slot = nullptr;
  }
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

}  // namespace

bool open_text(text_stream& stream, const char* path, text_mode mode) {
  int file = mode == text_mode::read ? host::open_for_reading(path)
                                     : host::create_for_writing(path);
  if (file == host::no_file) return false;
  start_stream(stream, file, true);
  return true;
}

bool open_work_text(text_stream& stream, const char* path, const char* guard_a,
                    const char* guard_b) {
  int file = host::create_workfile(path, guard_a, guard_b);
  if (file == host::no_file) return false;
  start_stream(stream, file, true);
  return true;
}

text_stream& standard_output_text() {
  if (!standard_output_open) {
    int file = host::standard_output();
    start_stream(standard_output_stream, file, !host::is_console(file));
    standard_output_open = true;
  }
  return standard_output_stream;
}

read_result read_line(text_stream& stream, text_line& line) {
  unsigned length = 0;
  while (length < line_capacity && !stream.at_end) {
    if (stream.next == stream.filled && !fill_buffer(stream)) break;
    // Copy up to the LF, the line's capacity or the buffer's end,
    // dropping CR and stopping at Ctrl-Z.
    const unsigned char* from = stream.buffer + stream.next;
    const unsigned char* end = stream.buffer + stream.filled;
    unsigned char* into = line.text + length;
    unsigned char* into_end = line.text + line_capacity;
    bool line_done = false;
    while (from != end && into != into_end) {
      unsigned char byte = *from++;
      if (byte == cr) continue;
      if (byte == ctrl_z) {
        stream.at_end = true;
        break;
      }
      *into++ = byte;
      if (byte == lf) {
        line_done = true;
        break;
      }
    }
    stream.next = static_cast<unsigned>(from - stream.buffer);
    length = static_cast<unsigned>(into - line.text);
    if (line_done) break;
  }
  if (stream.failed) return read_result::failed;
  line.length = length;
  line.text[length] = 0;
  return length == 0 ? read_result::end : read_result::line;
}

bool write_text(text_stream& stream, const unsigned char* bytes,
                unsigned length) {
  if (stream.failed) return false;
  const unsigned char* end = bytes + length;
  while (bytes != end) {
    unsigned char byte = *bytes++;
    if (byte == lf) {
      stream.buffer[stream.pending++] = cr;
      if (stream.pending == stream_buffer_size && !write_pending(stream)) {
        return false;
      }
    }
    stream.buffer[stream.pending++] = byte;
    if (stream.pending == stream_buffer_size && !write_pending(stream)) {
      return false;
    }
  }
  return stream.buffered || write_pending(stream);
}

bool write_line(text_stream& stream, const text_line& line) {
  return write_text(stream, line.text, line.length);
}

bool make_durable(text_stream& stream) {
  return write_pending(stream) && host::commit_file(stream.file);
}

bool rewind_text(text_stream& stream) {
  write_pending(stream);
  if (!host::seek_to_start(stream.file)) return false;
  stream.at_end = false;
  stream.failed = false;
  stream.pending = 0;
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

void end_process(int status) {
  for (text_stream* stream : open_streams) {
    if (stream != nullptr) close_text(*stream);
  }
  host::exit_process(status);
}
