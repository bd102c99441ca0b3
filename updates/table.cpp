// SPDX-License-Identifier: MIT
// The update table: the slots in file order, the updates of each key linked
// in that order, and an index that finds a key's first waiting update in
// three steps, so that neither the keys nor their number slow the lookup
// of a line.
#include "platform/platform.h"
#include "textfile/byte_role.h"
#include "updates/updates.h"

namespace {

struct update {
  unsigned char* text;  // nullptr once consumed
  unsigned length;
  unsigned char next_of_key;  // the next update of its key: slot + 1, or 0
};

update table[update_slots];
unsigned loaded_count;

// A key: the folded first byte and the folded second byte, or end_of_text
// as the second element of a text one byte long.
constexpr unsigned end_of_text = no_second_byte;

unsigned fold(unsigned byte) {
  return byte - 'a' <= 'z' - 'a' ? byte - 32u : byte;
}

// The second byte as written, or end_of_text.
unsigned second_of(const unsigned char* text, unsigned length) {
  return length > 1 ? text[1] : end_of_text;
}

// The other case of a letter; any other byte itself.
unsigned other_case(unsigned byte) {
  return fold(byte | 32u) != (byte | 32u) ? byte ^ 32u : byte;
}

// The index, a trie of three levels: the first byte as written gives a
// node (both cases of a letter the same one); the node and the high four
// bits of the folded second byte (16 for end_of_text) give a leaf; the
// leaf holds, for each low four bits, the first update of that key still
// waiting (its slot + 1, or 0). Node 0 and leaf 0 stay empty, so that a key
// of no update reads zeros all the way down, in the same three steps as
// any other. A full table of keys would take 256 x 257 entries; this takes
// a node per first byte and a leaf per update at most.
constexpr unsigned high_halves = (end_of_text >> 4) + 1;

struct key_index {
  unsigned char node_of_first[256];
  unsigned char leaf_of[update_slots + 1][high_halves];
  unsigned char first_waiting[update_slots + 1][16];
  unsigned nodes_used;
  unsigned leaves_used;
};

key_index keys;

// The entry of a key, given its first byte as written and its second
// folded: the first update of the key that waits.
unsigned char& first_waiting_of(unsigned char first, unsigned folded_second) {
  unsigned node = keys.node_of_first[first];
  unsigned leaf = keys.leaf_of[node][folded_second >> 4];
  return keys.first_waiting[leaf][folded_second & 15];
}

// The entry of the key, its node and leaf made where missing. There is
// room: each update adds at most one node and one leaf.
unsigned char& made_entry(unsigned char first, unsigned folded_second) {
  unsigned char& node = keys.node_of_first[first];
  if (node == 0) {
    node = static_cast<unsigned char>(++keys.nodes_used);
    keys.node_of_first[other_case(first)] = node;
  }
  unsigned char& leaf = keys.leaf_of[node][folded_second >> 4];
  if (leaf == 0) leaf = static_cast<unsigned char>(++keys.leaves_used);
  return keys.first_waiting[leaf][folded_second & 15];
}

// Links the update in the given slot after the last one of its key.
void link_update(unsigned slot) {
  const update& added = table[slot];
  unsigned char* link =
      &made_entry(added.text[0], fold(second_of(added.text, added.length)));
  while (*link != 0) link = &table[*link - 1].next_of_key;
  *link = static_cast<unsigned char>(slot + 1);
}

// The copy put into the next slot and linked after its key's others.
inline void keep_update(unsigned char* copy, unsigned length) {
  table[loaded_count] = {copy, length, 0};
  link_update(loaded_count++);
}

}  // namespace

void clear_updates() {
  for (update& slot : table) {
    if (slot.text != nullptr) host::release(slot.text);
    slot = {nullptr, 0, 0};
  }
  keys = {};
  loaded_count = 0;
}

add_result add_update(const unsigned char* text, unsigned length) {
  if (loaded_count == update_slots) return add_result::no_slot;
  auto* copy = static_cast<unsigned char*>(host::allocate(length + 1));
  if (copy == nullptr) return add_result::no_storage;
  copy_line_bytes(copy, text, length);
  copy[length] = 0;
  keep_update(copy, length);
  return add_result::stored;
}

add_result add_plain_line(const unsigned char* bytes, unsigned count) {
  if (loaded_count == update_slots) return add_result::no_slot;
  unsigned length = count + 1;
  auto* copy = static_cast<unsigned char*>(host::allocate(length + 1));
  if (copy == nullptr) return add_result::no_storage;
  copy_line_bytes(copy, bytes, count);
  copy[count] = lf;
  copy[length] = 0;
  keep_update(copy, length);
  return add_result::stored;
}

unsigned updates_loaded() { return loaded_count; }

bool update_may_match(unsigned char first, unsigned second) {
  return first_waiting_of(first, fold(second)) != 0;
}

namespace {

// The first waiting update of a key, in file order, taken from the key's
// entry: the next of the key, if any, waits in its place. Its text is
// still held, for the caller to copy and release.
update& taken_from(unsigned char& waiting) {
  update& taken = table[waiting - 1];
  waiting = taken.next_of_key;
  return taken;
}

void release_text(update& taken) {
  host::release(taken.text);
  taken.text = nullptr;
}

}  // namespace

void update_line(text_line& line) {
  unsigned char& waiting =
      first_waiting_of(line.text[0], fold(second_of(line.text, line.length)));
  if (waiting == 0) return;
  update& taken = taken_from(waiting);
  copy_line_bytes(line.text, taken.text, taken.length + 1);
  line.length = taken.length;
  release_text(taken);
}

unsigned store_replacement(unsigned char first, unsigned second,
                           unsigned char* into) {
  update& taken = taken_from(first_waiting_of(first, fold(second)));
  unsigned stored = store_line_text(into, taken.text, taken.length);
  release_text(taken);
  return stored;
}

bool append_updates(text_stream& out) {
  for (unsigned n = 0; n < loaded_count; ++n) {
    const update& slot = table[n];
    if (slot.text != nullptr && !write_line_text(out, slot.text, slot.length)) {
      return false;
    }
  }
  return true;
}
