/*
 * Keeps replacement lines in a fixed table and gives each to the first later line with the same
 * key, its first two bytes with letter case folded. Loading empties the table and refills it;
 * update_line then consumes slots, and append_updates writes whatever is still held, so it belongs
 * after the last line. A null text marks a slot with nothing to give.
 */
#include "updates/updates.h"

#include "platform/platform.h"
#include "report/messages.h"
#include "report/report.h"

namespace {

struct update {
  unsigned char* text;  // nullptr once consumed
  unsigned length;
};

update table[update_slots];
unsigned loaded_count;

// How many updates still waiting begin with each folded byte: most lines
// of a parameter file are passed over without visiting a slot.
unsigned char waiting_by_first[256];

// The second element of the key of a text one byte long.
constexpr unsigned end_of_text = 256;

unsigned fold(unsigned char byte) {
  return byte >= 'a' && byte <= 'z' ? byte - 32u : byte;
}

unsigned second_key(const unsigned char* text, unsigned length) {
  // No byte folds to 256, so a one-byte "a" matches "A" but never "AB".
  return length > 1 ? fold(text[1]) : end_of_text;
}

void store_update(const text_line& line) {
  auto* copy = static_cast<unsigned char*>(host::allocate(line.length + 1));
  if (copy == nullptr) fail_run(message::no_memory);
  // Runs through length itself, so the closing NUL is copied too and update_line can restore it.
  for (unsigned i = 0; i <= line.length; ++i) copy[i] = line.text[i];
  table[loaded_count] = {copy, line.length};
  ++waiting_by_first[fold(copy[0])];
  ++loaded_count;
}

}  // namespace

void load_updates(const char* path) {
  for (update& slot : table) {
    if (slot.text != nullptr) host::release(slot.text);
    slot = {nullptr, 0};
  }
  // Releasing the slots above leaves these counts alone, so they are zeroed separately.
  for (unsigned char& count : waiting_by_first) count = 0;
  loaded_count = 0;

  static text_stream in;
  if (!open_text(in, path, text_mode::read)) {
    fail_run(message::missing_update_file);
  }
  static text_line line;
  for (;;) {
    read_result got = read_line(in, line);
    if (got == read_result::end) break;
    if (got == read_result::failed) fail_run(message::update_file_read);
    store_update(line);
    if (loaded_count == update_slots) fail_run(message::too_many_updates);
  }
  close_text(in);
}

void update_line(text_line& line) {
  unsigned first = fold(line.text[0]);
  if (waiting_by_first[first] == 0) return;
  unsigned second = second_key(line.text, line.length);
  // Slots are in file order, so of several updates with one key the earliest goes first.
  for (unsigned n = 0; n < loaded_count; ++n) {
    update& slot = table[n];
    if (slot.text == nullptr || fold(slot.text[0]) != first ||
        second_key(slot.text, slot.length) != second) {
      continue;
    }
    for (unsigned i = 0; i <= slot.length; ++i) line.text[i] = slot.text[i];
    line.length = slot.length;
    // Keeps the count equal to the slots still held, or the early return above would misjudge
    // later lines.
    --waiting_by_first[first];
    host::release(slot.text);
    slot = {nullptr, 0};
    return;
  }
}

bool append_updates(text_stream& out) {
  for (unsigned n = 0; n < loaded_count; ++n) {
    const update& slot = table[n];
    if (slot.text != nullptr && !write_text(out, slot.text, slot.length)) {
      return false;
    }
  }
  return true;
}
