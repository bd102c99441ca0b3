// SPDX-License-Identifier: MIT
#include "platform/piece_store.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

// The heap as the store sees it: every block it gave and still lends, and
// every return, which must be of a block it lends.
struct stand_in_heap {
  std::map<void*, unsigned> lent;  // block: its size
  std::vector<unsigned> asked;     // the sizes asked for, in turn
  int returned = 0;
  int refusals = 0;          // how many of the coming requests it refuses
  unsigned largest = 65536;  // it refuses any request above this

  ~stand_in_heap() {
    for (auto& [block, size] : lent) free(block);
  }

  void* get(unsigned size) {
    asked.push_back(size);
    if (refusals > 0) {
      --refusals;
      return nullptr;
    }
    if (size > largest) return nullptr;
    void* block = malloc(size);
    lent[block] = size;
    return block;
  }

  void put(void* block) {
    auto found = lent.find(block);
    ASSERT_NE(found, lent.end()) << "a block the heap did not lend";
    free(block);
    lent.erase(found);
    ++returned;
  }
};

struct held_piece {
  unsigned char* at;
  unsigned count;
  unsigned char mark;
};

class pieces : public testing::Test {
 protected:
  stand_in_heap heap;
  piece_store store{};
  std::vector<held_piece> held;

  void* cut(unsigned count) {
    return cut_piece(store, count,
                     [this](unsigned size) { return heap.get(size); });
  }

  void release(void* piece) {
    release_piece(store, piece, [this](void* block) { heap.put(block); });
  }

  // Keeps a piece, each of its bytes written with a mark of its own.
  void keep(void* piece, unsigned count) {
    auto* at = static_cast<unsigned char*>(piece);
    auto mark = static_cast<unsigned char>(held.size() + 1);
    for (unsigned n = 0; n < count; ++n) at[n] = mark;
    held.push_back({at, count, mark});
  }

  void cut_and_keep(unsigned count) {
    void* piece = cut(count);
    ASSERT_NE(piece, nullptr) << count << " bytes";
    keep(piece, count);
  }

  // Each piece on the boundary, within a block the heap lends, with its
  // own mark still in every byte: no piece overlaps another or a block's
  // link.
  void expect_pieces_whole() {
    for (const held_piece& piece : held) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(piece.at) % piece_alignment, 0u)
          << piece.count << " bytes";
      auto within = [&](const auto& lent) {
        auto* block = static_cast<unsigned char*>(lent.first);
        return piece.at >= block &&
               piece.at + piece.count <= block + lent.second;
      };
      EXPECT_EQ(std::count_if(heap.lent.begin(), heap.lent.end(), within), 1)
          << piece.count << " bytes";
      for (unsigned n = 0; n < piece.count; ++n) {
        if (piece.at[n] != piece.mark) {
          ADD_FAILURE() << "a piece of " << piece.count << " bytes overwritten";
          break;
        }
      }
    }
  }

  // Every piece released: the heap has every block back once, and only
  // with the last one.
  void release_all() {
    int returned = heap.returned;
    int blocks = static_cast<int>(heap.lent.size());
    for (const held_piece& piece : held) {
      EXPECT_EQ(heap.returned, returned) << "a block returned, pieces held";
      release(piece.at);
    }
    held.clear();
    EXPECT_EQ(heap.returned, returned + blocks);
    EXPECT_TRUE(heap.lent.empty());
  }
};

TEST_F(pieces, of_all_sizes_are_aligned_apart_and_returned_at_the_end) {
  const unsigned sizes[] = {1,
                            2,
                            piece_alignment - 1,
                            piece_alignment,
                            piece_alignment + 1,
                            199,
                            200,
                            1000,
                            piece_block_size - block_header - 1,
                            piece_block_size - block_header,
                            piece_block_size - block_header + 1,
                            piece_block_size,
                            3 * piece_block_size + 5,
                            7,
                            3000,
                            3000};
  for (unsigned count : sizes) cut_and_keep(count);
  expect_pieces_whole();
  release_all();
}

TEST_F(pieces, one_larger_than_a_block_gets_a_block_of_its_own_size) {
  cut_and_keep(100);
  unsigned large = 5 * piece_block_size;
  cut_and_keep(large);
  EXPECT_GE(heap.asked.back(), large);
  cut_and_keep(100);
  expect_pieces_whole();
  release_all();
}

TEST_F(pieces, a_refused_block_gives_none_and_the_store_goes_on) {
  heap.refusals = 1;
  EXPECT_EQ(cut(10), nullptr);
  cut_and_keep(10);  // the heap willing again
  // Pieces until one needs a second block, which is refused; then given.
  size_t asked = heap.asked.size();
  void* refused = nullptr;
  for (int n = 0; n < 100 && heap.asked.size() == asked; ++n) {
    heap.refusals = 1;
    refused = cut(300);
    if (refused != nullptr) keep(refused, 300);
  }
  heap.refusals = 0;
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(heap.asked.size(), asked + 1);
  cut_and_keep(300);
  expect_pieces_whole();
  // A refused piece is held by no one: the last release still returns
  // every block.
  release_all();
}

TEST_F(pieces, a_size_beyond_any_block_is_refused_without_a_short_block) {
  const unsigned sizes[] = {UINT_MAX, UINT_MAX - piece_alignment + 2,
                            UINT_MAX - block_header,
                            UINT_MAX - piece_block_size, UINT_MAX / 2 + 1};
  cut_and_keep(50);
  for (unsigned count : sizes) {
    heap.asked.clear();
    EXPECT_EQ(cut(count), nullptr) << count;
    // A block must hold its link as well as the piece.
    for (unsigned size : heap.asked) EXPECT_GT(size, count);
  }
  cut_and_keep(50);
  expect_pieces_whole();
  release_all();
}

TEST_F(pieces, after_the_last_release_the_store_starts_afresh) {
  for (int round = 0; round < 3; ++round) {
    size_t asked = heap.asked.size();
    for (int n = 0; n < 40; ++n) cut_and_keep(250);
    // Cut from blocks of this round only: none returned is used again.
    EXPECT_GE(heap.asked.size(), asked + 2);
    expect_pieces_whole();
    release_all();
  }
}

TEST_F(pieces, a_release_of_none_counts_nothing_off) {
  release(nullptr);  // on a store with no block
  EXPECT_EQ(heap.returned, 0);
  cut_and_keep(20);
  cut_and_keep(20);
  release(nullptr);
  release(nullptr);
  EXPECT_EQ(heap.returned, 0);
  expect_pieces_whole();
  release_all();
}

#if defined(__SANITIZE_ADDRESS__)
#define TOVRIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVRIN_TEST_ASAN 1
#endif
#endif

#ifdef TOVRIN_TEST_ASAN
// A write past a piece is caught, as it would be past a block of the heap.
TEST_F(pieces, under_the_address_sanitizer_only_the_pieces_may_be_touched) {
  auto* first = static_cast<unsigned char*>(cut(5));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(__asan_region_is_poisoned(first, 5), nullptr);
  EXPECT_TRUE(__asan_address_is_poisoned(first + 5));
  auto* second = static_cast<unsigned char*>(cut(1));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(__asan_address_is_poisoned(second));
  EXPECT_TRUE(__asan_address_is_poisoned(second + 1));
  release(first);
  release(second);
}
#endif

}  // namespace
