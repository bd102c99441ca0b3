// SPDX-License-Identifier: MIT
// Looking at a machine word of bytes at once: most bytes of a text need
// nothing but a copy, so a word is copied whole and only the bytes of
// interest are looked at one by one.
#pragma once

using scan_word = unsigned long;

constexpr scan_word low_bits = ~scan_word{0} / 255;  // 0x01 in every byte
constexpr scan_word high_bits = low_bits * 0x80;

inline scan_word load_word(const unsigned char* from) {
  scan_word w;
  __builtin_memcpy(&w, from, sizeof w);
  return w;
}

inline void store_word(unsigned char* into, scan_word w) {
  __builtin_memcpy(into, &w, sizeof w);
}

// The word with its first byte in memory as its lowest byte.
constexpr scan_word in_memory_order(scan_word w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return sizeof w == 8 ? __builtin_bswap64(w) : __builtin_bswap32(w);
#else
  return w;
#endif
}

// A byte's place as a number: a bound a piece ahead, near a buffer's end,
// may lie past the buffer, where no pointer may point.
using address = __UINTPTR_TYPE__;

inline address address_of(const unsigned char* at) {
  return reinterpret_cast<address>(at);
}

// Marks the bytes of w below limit (at most 128) by their high bit, in
// memory order from the lowest byte up. Bytes after the first marked one
// may be marked wrongly; none before it is.
constexpr scan_word bytes_below(scan_word w, unsigned limit) {
  w = in_memory_order(w);
  return (w - low_bits * limit) & ~w & high_bits;
}

inline scan_word bytes_equal(scan_word w, unsigned char value) {
  return bytes_below(w ^ (low_bits * value), 1);
}

// How many bytes come before the first one that a non-zero mask marks.
inline unsigned bytes_before(scan_word mask) {
  return static_cast<unsigned>(__builtin_ctzl(mask)) / 8;
}

// Copies exactly count bytes, whole words at a time, the last word
// overlapping the one before it where count is no multiple of a word; a
// count below a word byte by byte. For the short texts of lines, where a
// call to a general copy costs more than the copy.
inline void copy_bytes(unsigned char* into, const unsigned char* from,
                       unsigned count) {
  if (count < sizeof(scan_word)) {
    for (unsigned at = 0; at < count; ++at) into[at] = from[at];
    return;
  }
  unsigned last = count - sizeof(scan_word);
  for (unsigned at = 0; at < last; at += sizeof(scan_word)) {
    store_word(into + at, load_word(from + at));
  }
  store_word(into + last, load_word(from + last));
}
