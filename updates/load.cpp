// SPDX-License-Identifier: MIT
// Loading the table from the update file, with the run's messages.
#include "report/messages.h"
#include "report/report.h"
#include "updates/updates.h"

void load_updates(const char* path) {
  clear_updates();
  // Static, not on the stack: TOVRIN.COM keeps only a small stack below
  // its data, and the stream's buffer is larger than that.
  static text_stream in;
  if (!open_text(in, path)) {
    fail_run(message::missing_update_file);
  }
  static text_line line;
  for (;;) {
    add_result added;
    const unsigned char* bytes;
    unsigned count;
    if (buffers_hold_many_lines && next_plain_line(in, bytes, count)) {
      // Nearly every update: copied once, from the read buffer.
      added = add_plain_line(bytes, count);
    } else {
      read_result got = read_line(in, line);
      if (got == read_result::end) break;
      if (got == read_result::failed) fail_run(message::update_file_read);
      added = add_update(line.text, line.length);
    }
    switch (added) {
      case add_result::no_storage:
        fail_run(message::no_memory);
      case add_result::no_slot:
        fail_run(message::too_many_updates);
      case add_result::stored:
        break;
    }
    // The 64th line is stored, then refused: 63 is the most there may be.
    if (updates_loaded() == update_slots) fail_run(message::too_many_updates);
  }
  close_text(in);
}
