#include "updates/updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// Loads the update file, offers each line to the table, then appends what
// is left: the text the first pass would write, CR LF and all.
std::string first_pass(const std::string& updates,
                       const std::vector<std::string>& lines) {
  temp_dir dir;
  put_file(dir.file("u"), updates);
  load_updates(dir.file("u").c_str());
  text_stream out;
  EXPECT_TRUE(open_text(out, dir.file("out").c_str(), text_mode::write));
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

TEST(update_table, each_update_replaces_one_line_in_file_order) {
  EXPECT_EQ(first_pass("ab=1\nAB=2\nzz\n", {"aB=x\n", "Ab=y\n", "ab=z\n"}),
            "ab=1\r\nAB=2\r\nab=z\r\nzz\r\n");
}

TEST(update_table, a_replaced_line_is_not_matched_again) {
  // The first update's text has the second's key; it must stay.
  EXPECT_EQ(first_pass("AB=cd\nCD=new\n", {"ab\n", "xy\n"}),
            "AB=cd\r\nxy\r\nCD=new\r\n");
}

TEST(update_table, keys_of_one_byte_texts) {
  EXPECT_EQ(first_pass("A\nb", {"a\n", "Ab\n", "B", "b\n"}),
            "A\r\nAb\r\nbb\r\n");
}

TEST(update_table, a_fresh_load_forgets_the_last_table) {
  first_pass("ab=old\n", {});
  EXPECT_EQ(first_pass("cd=new\n", {"AB\n", "CD\n"}), "AB\r\ncd=new\r\n");
}

}  // namespace
