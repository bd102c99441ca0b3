// SPDX-License-Identifier: MIT
// The update table: the slots in file order, and an index telling in at
// most three steps whether a key has an update waiting, so that no choice
// of keys can slow the lookup of a line.
#include "platform/platform.h"
#include "updates/updates.h"

namespace {

struct update {
  unsigned char* text;  // nullptr once consumed
  unsigned length;
};

update table[update_slots];
unsigned loaded_count;

// A key: the folded first byte and the folded second byte, or end_of_text
// as the second element of a text one byte long.
constexpr unsigned end_of_text = no_second_byte;

unsigned fold(unsigned byte) {
  return byte >= 'a' && byte <= 'z' ? byte - 32u : byte;
}

// The second byte as written, or end_of_text.
unsigned second_of(const unsigned char* text, unsigned length) {
  return length > 1 ? text[1] : end_of_text;
}

unsigned key_of(const unsigned char* text, unsigned length) {
  return fold(text[0]) << 9 | fold(second_of(text, length));
}

// The other case of a letter; any other byte, and end_of_text, itself.
unsigned other_case(unsigned byte) {
  return fold(byte | 32u) != (byte | 32u) ? byte ^ 32u : byte;
}

// The index, a trie of three levels over the bytes as written, so that a
// look folds nothing: the first byte gives a node (both cases of a letter
// the same one); the node and the high four bits of the second byte (16
// for end_of_text) give a leaf; the leaf holds one bit per low four bits,
// set while an update of that key waits (for a letter, in the leaves of
// both its cases). Node 0 and leaf 0 stay empty, so that a key of no
// update reads zeros all the way down, in the same three steps as any
// other. A full table of keys would take 256 x 257 bits; this takes a node
// per first byte and a leaf or two per update.
constexpr unsigned high_halves = (end_of_text >> 4) + 1;

struct key_index {
  unsigned char node_of_first[256];
  unsigned char leaf_of[update_slots + 1][high_halves];
  unsigned short waiting_bits[2 * update_slots + 1];
  unsigned nodes_used;
  unsigned leaves_used;
};

key_index keys;

unsigned short& waiting_of(unsigned first, unsigned second) {
  unsigned node = keys.node_of_first[first];
  return keys.waiting_bits[keys.leaf_of[node][second >> 4]];
}

unsigned short bit_of(unsigned second) {
  return static_cast<unsigned short>(1u << (second & 15));
}

// Marks the key as waiting, its node and leaves made where missing. There
// is room: each update adds at most one node and two leaves.
void add_key(unsigned char first, unsigned second) {
  unsigned char& node = keys.node_of_first[first];
  if (node == 0) {
    node = static_cast<unsigned char>(++keys.nodes_used);
    keys.node_of_first[other_case(first)] = node;
  }
  const unsigned spellings[] = {second, other_case(second)};
  for (unsigned spelling : spellings) {
    unsigned char& leaf = keys.leaf_of[node][spelling >> 4];
    if (leaf == 0) leaf = static_cast<unsigned char>(++keys.leaves_used);
    keys.waiting_bits[leaf] |= bit_of(spelling);
  }
}

void remove_key(unsigned char first, unsigned second) {
  const unsigned spellings[] = {second, other_case(second)};
  for (unsigned spelling : spellings) {
    waiting_of(first, spelling) &=
        static_cast<unsigned short>(~bit_of(spelling));
  }
}

}  // namespace

void clear_updates() {
  for (update& slot : table) {
    if (slot.text != nullptr) host::release(slot.text);
    slot = {nullptr, 0};
  }
  keys = {};
  loaded_count = 0;
}

add_result add_update(const unsigned char* text, unsigned length) {
  if (loaded_count == update_slots) return add_result::no_slot;
  auto* copy = static_cast<unsigned char*>(host::allocate(length + 1));
  if (copy == nullptr) return add_result::no_storage;
  for (unsigned i = 0; i < length; ++i) copy[i] = text[i];
  copy[length] = 0;
  table[loaded_count++] = {copy, length};
  add_key(copy[0], second_of(copy, length));
  return add_result::stored;
}

unsigned updates_loaded() { return loaded_count; }

bool update_may_match(unsigned char first, unsigned second) {
  return (waiting_of(first, second) & bit_of(second)) != 0;
}

void update_line(text_line& line) {
  unsigned second = second_of(line.text, line.length);
  if (!update_may_match(line.text[0], second)) return;

  // An update waits: the first in file order is taken. This runs at most
  // once per update, so a walk over the slots costs nothing that matters.
  unsigned key = key_of(line.text, line.length);
  update* taken = nullptr;
  unsigned of_key = 0;
  for (unsigned n = 0; n < loaded_count; ++n) {
    update& slot = table[n];
    if (slot.text == nullptr || key_of(slot.text, slot.length) != key) continue;
    if (of_key++ == 0) taken = &slot;
  }
  if (of_key == 1) remove_key(line.text[0], second);
  for (unsigned i = 0; i <= taken->length; ++i) line.text[i] = taken->text[i];
  line.length = taken->length;
  host::release(taken->text);
  taken->text = nullptr;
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
