// SPDX-License-Identifier: MIT
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_failure.h"
#include "lines_read.h"
#include "platform/piece_store.h"
#include "temp_dir.h"

namespace {

// Offers each line to the table, then appends what is left: the text the
// first pass would write, CR LF and all.
std::string pass_over(const std::vector<std::string>& lines) {
  temp_dir dir;
  text_stream out;
  EXPECT_TRUE(create_text(out, dir.file("out").c_str()));
  for (const std::string& text : lines) {
    text_line line;
    line.length = text.size();
    text.copy(reinterpret_cast<char*>(line.text), text.size());
    line.text[line.length] = 0;
    update_line(line);
    EXPECT_EQ(line.text[line.length], 0);
    EXPECT_TRUE(write_line(out, line));
  }
  EXPECT_TRUE(append_updates(out));
  close_text(out);
  return file_bytes(dir.file("out"));
}

// The same over a file of the lines, as a run passes it: where the
// buffers hold a line whole, it is replaced within the pass.
std::string pass_over_file(const std::vector<std::string>& lines) {
  temp_dir dir;
  std::string bytes;
  for (const std::string& text : lines) bytes += text;
  put_file(dir.file("in"), bytes);
  text_stream in, out;
  EXPECT_TRUE(open_text(in, dir.file("in").c_str()));
  EXPECT_TRUE(create_text(out, dir.file("out").c_str()));
  text_line line;
  while (pass_lines(in, out, update_may_match, store_replacement, line) ==
         read_result::line) {
    update_line(line);
    EXPECT_TRUE(write_line(out, line));
  }
  EXPECT_TRUE(append_updates(out));
  close_text(in);
  close_text(out);
  return file_bytes(dir.file("out"));
}

// Whether a file of the lines reads back as those lines: each ends at its
// LF, the first byte of its own that reading looks at, and only the last
// may have none.
bool reads_back_as_lines(const std::vector<std::string>& lines) {
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& text = lines[n];
    size_t look = text.find_first_of("\n\r\x1a");
    bool ends_at_lf = look != std::string::npos && look == text.size() - 1 &&
                      text[look] == '\n';
    bool last_without_lf = n + 1 == lines.size() && look == std::string::npos;
    if (!ends_at_lf && !last_without_lf) return false;
  }
  return true;
}

void load_table(const std::vector<std::string>& updates) {
  clear_updates();
  for (const std::string& update : updates) {
    EXPECT_EQ(add_update(bytes_of(update), update.size()), add_result::stored);
  }
}

// The first pass line by line; where the lines make a file, the pass over
// that file must give the same bytes.
std::string first_pass(const std::vector<std::string>& updates,
                       const std::vector<std::string>& lines) {
  load_table(updates);
  std::string by_line = pass_over(lines);
  if (reads_back_as_lines(lines)) {
    load_table(updates);
    EXPECT_EQ(pass_over_file(lines), by_line) << "the pass over a file";
  }
  return by_line;
}

TEST(update_table, each_update_replaces_one_line_in_file_order) {
  EXPECT_EQ(
      first_pass({"ab=1\n", "AB=2\n", "zz\n"}, {"aB=x\n", "Ab=y\n", "ab=z\n"}),
      "ab=1\r\nAB=2\r\nab=z\r\nzz\r\n");
}

TEST(update_table, a_replaced_line_is_not_matched_again) {
  // The first update's text has the second's key; it must stay.
  EXPECT_EQ(first_pass({"AB=cd\n", "CD=new\n"}, {"ab\n", "xy\n"}),
            "AB=cd\r\nxy\r\nCD=new\r\n");
}

TEST(update_table, keys_of_one_byte_texts) {
  EXPECT_EQ(first_pass({"A\n", "b"}, {"a\n", "Ab\n", "B", "b\n"}),
            "A\r\nAb\r\nbb\r\n");
}

TEST(update_table, many_keys_of_one_first_byte_stay_apart) {
  // Every update shares its first byte with the others: each still finds
  // only the line of its own key, in file order within the key.
  auto text = [](char first, int second, const char* rest) {
    std::string t(1, first);
    t += static_cast<char>('0' + second);
    t += rest;
    return t;
  };
  std::vector<std::string> updates, lines;
  std::string want;
  for (int i = 0; i < 31; ++i) {
    updates.push_back(text('Q', i, "=new\n"));
    updates.push_back(text('q', i, "=again\n"));
  }
  for (int i = 30; i >= 0; --i) {
    lines.push_back(text('Q', i, "=old\n"));
    want += text('Q', i, "=new\r\n");
  }
  for (int i = 0; i < 31; ++i) want += text('q', i, "=again\r\n");
  EXPECT_EQ(first_pass(updates, lines), want);
}

TEST(update_table, keys_of_one_node_and_leaf_are_taken_one_by_one) {
  // The same first byte and high half of the second byte: each key's
  // updates are taken in file order while the others' still wait, and a
  // NUL as second byte is not the end of a one-byte text.
  using namespace std::string_literals;
  EXPECT_EQ(first_pass({"A0=1\n", "A1=1\n", "a0=2\n", "A\0=3\n"s, "A"},
                       {"a1\n", "A0\n", "A0\n", "A0\n", "A1\n", "A\0\n"s, "A"}),
            "A1=1\r\nA0=1\r\na0=2\r\nA0\r\nA1\r\nA\0=3\r\nA"s);
}

struct fold_case {
  const char* what;
  std::string update;
  std::string line;
  bool matches;
  friend void PrintTo(const fold_case& c, std::ostream* out) { *out << c.what; }
};

class folding : public testing::TestWithParam<fold_case> {};

TEST_P(folding, only_a_to_z_fold) {
  const fold_case& c = GetParam();
  std::string replaced = first_pass({c.update + "\n"}, {c.line + "\n"});
  EXPECT_EQ(replaced, c.matches ? c.update + "\r\n"
                                : c.line + "\r\n" + c.update + "\r\n");
}

// The bytes on either side of 'a' to 'z' and 'A' to 'Z' do not fold.
INSTANTIATE_TEST_SUITE_P(
    keys, folding,
    testing::Values(fold_case{"a_and_A", "xa", "XA", true},
                    fold_case{"z_and_Z", "zz", "ZZ", true},
                    fold_case{"backquote_and_at", "x`", "x@", false},
                    fold_case{"brace_and_bracket", "x{", "x[", false},
                    fold_case{"first_byte_brace", "{x", "[x", false},
                    fold_case{"above_127", "\xe9x", "\xc9x", false},
                    fold_case{"upper_does_not_fold_down", "AB", "ab", true}),
    [](const auto& info) { return info.param.what; });

TEST(update_table, updates_of_one_key_take_turns_with_the_others) {
  // Each key's updates in file order, whichever key's line comes next.
  EXPECT_EQ(
      first_pass({"AB1\n", "CD1\n", "ab2\n", "cd2\n", "AB3\n"},
                 {"ab\n", "ab\n", "cd\n", "Ab\n", "aB\n", "cD\n", "cd\n"}),
      "AB1\r\nab2\r\nCD1\r\nAB3\r\naB\r\ncd2\r\ncd\r\n");
}

TEST(update_table, a_full_table_of_one_key_replaces_lines_in_file_order) {
  std::vector<std::string> updates, lines;
  std::string want;
  for (unsigned n = 0; n < max_updates; ++n) {
    updates.push_back("QQ=" + std::to_string(n) + "\n");
    want += "QQ=" + std::to_string(n) + "\r\n";
  }
  for (unsigned n = 0; n < max_updates + 5; ++n) {
    lines.push_back("qq old\n");
    if (n >= max_updates) want += "qq old\r\n";
  }
  EXPECT_EQ(first_pass(updates, lines), want);
  // Fewer lines than updates: the rest at the end, still in file order.
  std::vector<std::string> few(lines.begin(), lines.begin() + 3);
  want.clear();
  for (unsigned n = 0; n < max_updates; ++n) {
    want += "QQ=" + std::to_string(n) + "\r\n";
  }
  EXPECT_EQ(first_pass(updates, few), want);
}

TEST(update_table, long_updates_of_short_lines_meet_the_ends_of_both_buffers) {
  // Lines of one key, close together where the read buffer ends and,
  // their updates written, where the write buffer ends. Every other update
  // is a whole piece ending in LF, written as 200 bytes, the largest a
  // replacement stores; the others are shorter or longer than the line
  // they replace. At every shift some lines are replaced within the pass
  // and some where a buffer ends within them, in file order all the same.
  std::vector<std::string> updates, block;
  std::string replaced;
  for (unsigned n = 0; n < max_updates; ++n) {
    std::string text = "QQ=" + std::to_string(n);
    text.resize(n % 2 == 0 ? line_capacity - 1 : 4 + n, 'u');
    updates.push_back(text + "\n");
    replaced += text + "\r\n";
    block.push_back("qq" + std::string(n * 7 % 60, 'o') + "\n");
  }
  const std::string filler = "zz" + std::string(line_capacity - 3, 'f');
  const unsigned filler_lines = stream_buffer_size / line_capacity - 9;
  for (unsigned shift = 0; shift + 3 <= line_capacity; ++shift) {
    std::vector<std::string> lines(filler_lines, filler + "\n");
    std::string want;
    for (unsigned n = 0; n < filler_lines; ++n) want += filler + "\r\n";
    std::string shifting = "zz" + std::string(shift, 'f');
    lines.push_back(shifting + "\n");
    want += shifting + "\r\n";
    lines.insert(lines.end(), block.begin(), block.end());
    lines.push_back("zz end\n");
    want += replaced + "zz end\r\n";
    EXPECT_EQ(first_pass(updates, lines), want) << "shift " << shift;
  }
}

TEST(update_table, holds_63_and_stores_the_64th_for_its_refusal) {
  clear_updates();
  for (unsigned n = 1; n <= max_updates; ++n) {
    ASSERT_EQ(add_update(bytes_of("QQ\n"), 3), add_result::stored);
    EXPECT_EQ(updates_loaded(), n);
  }
  EXPECT_EQ(add_update(bytes_of("QQ\n"), 3), add_result::stored);
  EXPECT_EQ(updates_loaded(), update_slots);
  EXPECT_EQ(add_update(bytes_of("QQ\n"), 3), add_result::no_slot);
  EXPECT_EQ(updates_loaded(), update_slots);
}

// The copies are cut from blocks of the heap: an add asks the heap for
// storage only where its copy does not fit in the newest block.
TEST(update_table, an_update_with_no_block_left_for_it_is_not_stored) {
  // Every piece released, the blocks went back to the heap: the first add
  // needs one.
  clear_updates();
  failing_allocations = 1;
  EXPECT_EQ(add_update(bytes_of("ab=1\n"), 5), add_result::no_storage);
  EXPECT_EQ(failing_allocations, 0);  // the heap was asked
  failing_allocations = 0;
  EXPECT_EQ(updates_loaded(), 0u);

  // Copies of the longest lines, LF and the terminating NUL included, and
  // how many share one block.
  constexpr unsigned copy = (line_capacity + 1 + piece_alignment - 1) /
                            piece_alignment * piece_alignment;
  constexpr unsigned per_block = (piece_block_size - block_header) / copy;
  static_assert(per_block >= 2 && per_block < max_updates);
  std::vector<std::string> updates, lines;
  for (unsigned n = 0; n < per_block; ++n) {
    std::string key = {static_cast<char>('A' + n / 26),
                       static_cast<char>('A' + n % 26)};
    std::string text = key + "=" + std::to_string(n);
    text.resize(line_capacity - 1, static_cast<char>('a' + n));
    updates.push_back(text + "\n");
    lines.push_back(key + " old\n");
  }
  ASSERT_EQ(add_update(bytes_of(updates[0]), line_capacity),
            add_result::stored);
  // The heap refuses from here on: the rest of the block holds the others,
  // not one more of their length.
  failing_allocations = 1;
  for (unsigned n = 1; n < per_block; ++n) {
    EXPECT_EQ(add_update(bytes_of(updates[n]), line_capacity),
              add_result::stored);
  }
  EXPECT_EQ(failing_allocations, 1);
  std::string refused = "ZZ=refused";
  refused.resize(line_capacity - 1, 'z');
  EXPECT_EQ(add_update(bytes_of(refused + "\n"), line_capacity),
            add_result::no_storage);
  EXPECT_EQ(failing_allocations, 0);
  failing_allocations = 0;
  EXPECT_EQ(updates_loaded(), per_block);

  // Every update stored is whole, and the refused one is nowhere.
  std::string want;
  for (const std::string& text : updates) {
    want += text.substr(0, text.size() - 1) + "\r\n";
  }
  EXPECT_EQ(pass_over(lines), want);
}

TEST(update_table, a_load_reads_the_file_and_forgets_the_last_table) {
  temp_dir dir;
  first_pass({"ab=old\n"}, {});
  put_file(dir.file("u"), "cd=new\r\nef\x1aignored\n");
  load_updates(dir.file("u").c_str());
  EXPECT_EQ(updates_loaded(), 2u);
  EXPECT_EQ(pass_over({"AB\n", "CD\n"}), "AB\r\ncd=new\r\nef");
}

// Update files of every shape a line may take where the loader copies it
// from the read buffer or leaves it to read_line: the longest lines that
// end in LF or CR LF, one byte longer, control bytes, a lone CR, a CR at
// the end, a Ctrl-Z, blank lines, no LF at the end.
struct update_file {
  const char* what;
  std::string bytes;
};

class loading : public testing::TestWithParam<update_file> {};

TEST_P(loading, keeps_each_line_as_read) {
  temp_dir dir;
  put_file(dir.file("u"), GetParam().bytes);
  std::vector<std::string> want_lines = lines_read(GetParam().bytes);
  load_updates(dir.file("u").c_str());
  EXPECT_EQ(updates_loaded(), want_lines.size());
  std::string want;
  for (const std::string& text : want_lines) {
    for (char byte : text) want += byte == '\n' ? "\r\n" : std::string(1, byte);
  }
  EXPECT_EQ(pass_over({}), want);
}

INSTANTIATE_TEST_SUITE_P(
    shapes, loading,
    testing::Values(
        update_file{"lf_and_crlf", "ab=1\r\ncd=2\nef=3\r\n"},
        update_file{"longest_with_lf", std::string(198, 'x') + "\r\n" +
                                           std::string(198, 'y') + "\n"},
        update_file{"one_longer", std::string(199, 'x') + "\r\n" +
                                      std::string(199, 'y') + "\nz\n"},
        update_file{"cr_cr_lf_and_cr_last", std::string(197, 'x') + "\r\r\n" +
                                                std::string(198, 'y') + "\r"},
        update_file{"control_bytes",
                    "a\tb\r\nc" + std::string(1, '\0') + "d\n\x01\x19\r\n"},
        update_file{"lone_crs", "e\rf\r\ng\r\r\nh\n"},
        update_file{"blank_lines", "\r\n\n\r\n"},
        update_file{"cr_at_the_end", "gh\r"},
        update_file{"ctrl_z_within", "ij\x1akl\n"},
        update_file{"ctrl_z_last", "mn\r\nop\x1a"},
        update_file{"no_lf", "last"},
        update_file{"sixty_three",
                    std::string(40, 'q') + "\r\n" + std::string(62, '\n')}),
    [](const auto& info) { return info.param.what; });

}  // namespace
