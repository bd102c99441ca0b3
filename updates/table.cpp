// SPDX-License-Identifier: MIT
// The update table: the slots in file order, and an index from each key
// to the slots of that key still waiting, so that looking up a line costs
// the same however many updates share a byte of its key.
#include "platform/platform.h"
#include "updates/updates.h"

namespace {

constexpr unsigned char no_slot = 0xFF;

struct update {
  unsigned char* text;  // nullptr once consumed
  unsigned length;
  unsigned char next_of_key;  // the next slot with the same key, or no_slot
};

update table[update_slots];
unsigned loaded_count;

// A key: the folded first byte and the folded second byte, or end_of_text
// as the second element of a text one byte long.
constexpr unsigned end_of_text = 256;

unsigned fold(unsigned char byte) {
  return byte >= 'a' && byte <= 'z' ? byte - 32u : byte;
}

unsigned key_of(const unsigned char* text, unsigned length) {
  unsigned second = length > 1 ? fold(text[1]) : end_of_text;
  return fold(text[0]) << 9 | second;
}

// Open addressing over twice as many buckets as slots: an empty bucket
// always ends a probe, and probes stay short.
constexpr unsigned key_buckets = 2 * update_slots;
static_assert((key_buckets & (key_buckets - 1)) == 0, "a power of two");

struct key_entry {
  unsigned key_plus_one;  // 0: the bucket is empty
  unsigned char first;    // the first waiting slot of the key, or no_slot
  unsigned char last;     // the last slot added, to keep file order
};

key_entry keys[key_buckets];

// The key's entry, or the empty bucket where it belongs.
key_entry& entry_for(unsigned key) {
  static_assert(sizeof(unsigned) == 4, "the hash needs 32-bit arithmetic");
  unsigned at = (key * 2654435769u) >> 24 & (key_buckets - 1);
  while (keys[at].key_plus_one != 0 && keys[at].key_plus_one != key + 1) {
    at = (at + 1) & (key_buckets - 1);
  }
  return keys[at];
}

}  // namespace

void clear_updates() {
  for (update& slot : table) {
    if (slot.text != nullptr) host::release(slot.text);
    slot = {nullptr, 0, no_slot};
  }
  for (key_entry& entry : keys) entry = {0, no_slot, no_slot};
  loaded_count = 0;
}

bool add_update(const unsigned char* text, unsigned length) {
  if (loaded_count == update_slots) return false;
  auto* copy = static_cast<unsigned char*>(host::allocate(length + 1));
  if (copy == nullptr) return false;
  for (unsigned i = 0; i < length; ++i) copy[i] = text[i];
  copy[length] = 0;
  unsigned slot = loaded_count++;
  table[slot] = {copy, length, no_slot};
  unsigned key = key_of(copy, length);
  key_entry& entry = entry_for(key);
  entry.key_plus_one = key + 1;
  if (entry.first == no_slot) {
    entry.first = static_cast<unsigned char>(slot);
  } else {
    table[entry.last].next_of_key = static_cast<unsigned char>(slot);
  }
  entry.last = static_cast<unsigned char>(slot);
  return true;
}

unsigned updates_loaded() { return loaded_count; }

void update_line(text_line& line) {
  key_entry& entry = entry_for(key_of(line.text, line.length));
  if (entry.key_plus_one == 0 || entry.first == no_slot) return;
  update& slot = table[entry.first];
  for (unsigned i = 0; i <= slot.length; ++i) line.text[i] = slot.text[i];
  line.length = slot.length;
  entry.first = slot.next_of_key;
  host::release(slot.text);
  slot.text = nullptr;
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
