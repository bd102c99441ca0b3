// SPDX-License-Identifier: MIT
#include "textfile/textfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lines_read.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

struct read_case {
  const char* what;
  std::string bytes;
  std::vector<std::string> lines;
  friend void PrintTo(const read_case& c, std::ostream* out) { *out << c.what; }
};

class reading : public testing::TestWithParam<read_case> {};

// The first read buffer ends between CR and LF, and a Ctrl-Z waits in the
// second buffer.
read_case cr_lf_across_buffers() {
  unsigned bs = stream_buffer_size - 152;  // 151 bytes, the b's, the CR
  read_case c{"cr_lf_across_buffers",
              std::string(150, 'a') + "\n" + std::string(bs, 'b') +
                  "\r\r\nc\x1a"
                  "dropped\n",
              {std::string(150, 'a') + "\n"}};
  for (unsigned n = 0; n < bs / line_capacity; ++n) {
    c.lines.push_back(std::string(line_capacity, 'b'));
  }
  c.lines.push_back(std::string(bs % line_capacity, 'b') + "\n");
  c.lines.push_back("c");
  return c;
}

TEST_P(reading, delivers_the_lines) {
  EXPECT_EQ(lines_read(GetParam().bytes), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    text, reading,
    testing::Values(
        read_case{"crlf", "a\r\nb\r\n", {"a\n", "b\n"}},
        read_case{"empty_line", "ab\n\nc\n", {"ab\n", "\n", "c\n"}},
        read_case{"lone_cr_dropped", "a\rb\r\r\nc", {"ab\n", "c"}},
        read_case{"ctrl_z_ends_text",
                  "a\nb\x1a"
                  "c\n",
                  {"a\n", "b"}},
        read_case{"ctrl_z_first",
                  "\x1a"
                  "a\n",
                  {}},
        read_case{"nul_is_a_byte",
                  std::string("a\0b\n\0", 5),
                  {std::string("a\0b\n", 4), std::string("\0", 1)}},
        read_case{"pieces_of_199",
                  std::string(450, 'x') + "\n",
                  {std::string(199, 'x'), std::string(199, 'x'),
                   std::string(52, 'x') + "\n"}},
        read_case{"lf_as_byte_200_ends_next_piece",
                  std::string(199, 'x') + "\n",
                  {std::string(199, 'x'), "\n"}},
        read_case{"cr_not_counted_in_a_piece",
                  std::string(198, 'x') + "\r\n",
                  {std::string(198, 'x') + "\n"}},
        read_case{"blank_crlf_lines", "\r\n\n\r\n", {"\n", "\n", "\n"}},
        read_case{"one_byte_lines", "a\r\nb\nc\r\n", {"a\n", "b\n", "c\n"}},
        read_case{"key_across_a_dropped_cr", "\ra\r\rb\r\n\r", {"ab\n"}},
        read_case{"lone_cr_only", "\r", {}},
        read_case{"ctrl_z_after_one_byte",
                  "a\r\x1a"
                  "b\n",
                  {"a"}},
        read_case{"ctrl_z_mid_line",
                  "abc\x1a"
                  "d\n",
                  {"abc"}},
        read_case{
            "cr_at_a_piece_boundary",
            std::string(199, 'x') + "\ry\n" + std::string(199, 'x') + "\r\n",
            {std::string(199, 'x'), "y\n", std::string(199, 'x'), "\n"}},
        read_case{"lone_cr_in_a_long_line",
                  std::string(150, 'x') + "\r" + std::string(60, 'y') + "\n",
                  {std::string(150, 'x') + std::string(49, 'y'),
                   std::string(11, 'y') + "\n"}},
        cr_lf_across_buffers()),
    [](const auto& info) { return info.param.what; });

// What a pass did, line by line: a key asked ("?" and the first bytes, a
// line of one byte with nothing second), a line replaced within the pass
// ("!" and the key it was asked about), or a line handed back to be changed
// ("=" and the line as read).
std::vector<std::string> passed;

std::string asking(unsigned char first, unsigned second) {
  std::string event(1, '?');
  event += static_cast<char>(first);
  if (second != no_second_byte) event += static_cast<char>(second);
  return event;
}

std::string replacing(unsigned char first, unsigned second) {
  std::string event = asking(first, second);
  event[0] = '!';
  return event;
}

using key_rule = bool (*)(unsigned char first, unsigned second);

bool refuse_every_line(unsigned char, unsigned) { return false; }

// Lines that begin with h, and blank lines, are replaced.
bool h_and_blank_lines(unsigned char first, unsigned second) {
  return first == 'h' || (first == '\n' && second == no_second_byte);
}

key_rule rule_of_pass = refuse_every_line;

bool ask(unsigned char first, unsigned second) {
  passed.push_back(asking(first, second));
  return rule_of_pass(first, second);
}

unsigned second_of(const std::string& text) {
  return text.size() > 1 ? static_cast<unsigned char>(text[1]) : no_second_byte;
}

// As the update table does: a line the rule takes is replaced, any other
// left as it is, whether the pass or its caller makes the change.
constexpr char changed_text[] = "zz=changed\n";
constexpr char changed_as_written[] = "zz=changed\r\n";

unsigned replace_and_record(unsigned char first, unsigned second,
                            unsigned char* into) {
  passed.push_back(replacing(first, second));
  memcpy(into, changed_as_written, sizeof changed_as_written - 1);
  return sizeof changed_as_written - 1;
}

void change_and_record(text_line& line) {
  std::string text = as_string(line);
  passed.push_back(std::string(1, '=').append(text));
  if (!rule_of_pass(static_cast<unsigned char>(text[0]), second_of(text))) {
    return;
  }
  memcpy(line.text, changed_text, sizeof changed_text);
  line.length = sizeof changed_text - 1;
}

// Each line is written at once after its own first bytes were asked, once;
// or replaced within the pass right after its first bytes were asked and
// taken; or handed back, after its first bytes were asked and taken or
// without a question (where the read buffer ends within them), then
// changed and written.
void check_passing(const std::string& bytes,
                   const std::vector<std::string>& lines,
                   key_rule rule = refuse_every_line) {
  temp_dir dir;
  put_file(dir.file("in"), bytes);
  text_stream in, out;
  ASSERT_TRUE(open_text(in, dir.file("in").c_str()));
  ASSERT_TRUE(create_text(out, dir.file("out")));
  passed.clear();
  rule_of_pass = rule;
  text_line line;
  while (pass_lines(in, out, ask, replace_and_record, line) ==
         read_result::line) {
    change_and_record(line);
    ASSERT_TRUE(write_line(out, line));
  }
  close_text(in);
  close_text(out);
  std::string want;
  for (const std::string& text : lines) {
    bool taken = rule(static_cast<unsigned char>(text[0]), second_of(text));
    for (char byte : taken ? std::string(changed_text) : text) {
      want += byte == '\n' ? "\r\n" : std::string(1, byte);
    }
  }
  EXPECT_EQ(file_bytes(dir.file("out")), want);
  size_t event = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& text = lines[n];
    std::string handed = std::string(1, '=').append(text);
    ASSERT_LT(event, passed.size()) << "line " << n << " never met";
    if (passed[event] == asking(text[0], second_of(text))) {
      ++event;
      if (!rule(static_cast<unsigned char>(text[0]), second_of(text))) continue;
      ASSERT_LT(event, passed.size()) << "line " << n << " taken, not changed";
      if (passed[event] == replacing(text[0], second_of(text))) {
        ++event;
        continue;
      }
    }
    EXPECT_EQ(passed[event], handed) << "line " << n;
    ++event;
  }
  EXPECT_EQ(event, passed.size()) << "events after the last line";
}

TEST_P(reading, passing_writes_every_line_and_asks_each_key_once) {
  check_passing(GetParam().bytes, GetParam().lines);
}

// The same bytes amid plain lines, so that they are met where the read
// buffer holds many lines before and after them, and with some lines
// handed over.
TEST_P(reading, passing_amid_other_lines_agrees_with_reading) {
  std::string before, after;
  for (int i = 0; i < 40; ++i) before += "ab=" + std::to_string(i) + "\r\n";
  for (int i = 0; i < 60; ++i) after += "hc=" + std::to_string(i) + "\n";
  std::string bytes = before + GetParam().bytes + after;
  check_passing(bytes, lines_read(bytes));
  check_passing(bytes, lines_read(bytes), h_and_blank_lines);
}

TEST(reading, passing_agrees_with_reading_over_buffers_of_mixed_lines) {
  // Lines of every shape, many times over, so that they meet the ends of
  // both buffers at every offset: LF and CR LF, empty, a lone CR, a tab, a
  // NUL, pieces of 199 before a LF, a CR LF or a CR, and a late Ctrl-Z.
  std::string chunk = std::string("ab\ncd\r\n\n\r\ne\rf\ng\th\n") +
                      std::string(1, '\0') + "i\n" + std::string(199, 'j') +
                      "\n" + std::string(199, 'k') + "\r\n" +
                      std::string(198, 'l') + "\r\n" + std::string(199, 'm') +
                      "\rn\n" + std::string(300, 'o') + "\n";
  std::string bytes;
  for (unsigned i = 0; bytes.size() < 3 * stream_buffer_size; ++i) {
    bytes += chunk.substr(i % 7);
  }
  bytes += "pq\x1ar\n";
  check_passing(bytes, lines_read(bytes));
  check_passing(bytes, lines_read(bytes), h_and_blank_lines);
}

// What a reader met that takes each line it can in place, the others
// from read_line, as the update file is loaded: "+" and the bytes of a
// line taken in place (its LF or CR LF not among them), "=" and a line
// read.
std::string in_place(const std::string& text) {
  return std::string(1, '+').append(text);
}

std::string read_by_lines(const std::string& line) {
  return std::string(1, '=').append(line);
}

std::vector<std::string> lines_met(const std::string& bytes) {
  temp_dir dir;
  put_file(dir.file("in"), bytes);
  text_stream in;
  EXPECT_TRUE(open_text(in, dir.file("in").c_str()));
  std::vector<std::string> met;
  text_line line;
  // Each step takes at least a byte: more steps than bytes is a loop.
  for (size_t step = 0; step <= bytes.size(); ++step) {
    const unsigned char* text;
    unsigned count;
    if (next_plain_line(in, text, count)) {
      met.push_back(
          in_place(std::string(reinterpret_cast<const char*>(text), count)));
      continue;
    }
    read_result got = read_line(in, line);
    EXPECT_NE(got, read_result::failed);
    if (got != read_result::line) break;
    met.push_back(read_by_lines(as_string(line)));
  }
  close_text(in);
  return met;
}

// The lines as read_line delivers them, from what lines_met met.
std::vector<std::string> as_read(const std::vector<std::string>& met) {
  std::vector<std::string> lines;
  for (const std::string& event : met) {
    lines.push_back(event.substr(1) + (event[0] == '+' ? "\n" : ""));
  }
  return lines;
}

struct plain_case {
  const char* what;
  std::string bytes;
  std::vector<std::string> met;
  friend void PrintTo(const plain_case& c, std::ostream* out) {
    *out << c.what;
  }
};

class plain_lines : public testing::TestWithParam<plain_case> {};

// The first read buffer ends between the CR and the LF of a line, which
// the buffer's Ctrl-Z then follows: that line is read, the next taken.
plain_case cr_last_in_the_buffer() {
  const unsigned fillers = (stream_buffer_size - 4) / 50 - 1;
  const unsigned tail = stream_buffer_size - 4 - 50 * fillers;
  plain_case c{"cr_last_in_the_buffer", "ab\n", {"=ab\n"}};
  for (unsigned n = 0; n < fillers; ++n) {
    c.bytes += std::string(48, 'y') + "\r\n";
    c.met.push_back(in_place(std::string(48, 'y')));
  }
  c.bytes += std::string(tail, 'z') + "\r\nlast\n";
  c.met.push_back(read_by_lines(std::string(tail, 'z') + "\n"));
  c.met.push_back(in_place("last"));
  return c;
}

// Past the first line, which fills the read buffer, every line the buffer
// shows whole up to its LF or CR LF, with no byte that needs a look, is
// taken in place; any other is left to read_line. Either way each line is
// the one read_line delivers.
TEST_P(plain_lines, taken_in_place_where_the_buffer_shows_them_whole) {
  std::vector<std::string> met = lines_met(GetParam().bytes);
  EXPECT_EQ(met, GetParam().met);
  EXPECT_EQ(as_read(met), lines_read(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    text, plain_lines,
    testing::Values(
        plain_case{"lf_crlf_and_blank",
                   "ab=1\r\ncd=2\nef\r\n\n\r\n",
                   {"=ab=1\n", "+cd=2", "+ef", "+", "+"}},
        plain_case{"lone_cr", "ab\ncd\ref\ngh\n", {"=ab\n", "=cdef\n", "+gh"}},
        plain_case{
            "control_byte", "ab\nc\td\ngh\n", {"=ab\n", "=c\td\n", "+gh"}},
        plain_case{"ctrl_z_ends_text",
                   "ab\ncd\x1a"
                   "ef\n",
                   {"=ab\n", "=cd"}},
        plain_case{"last_line_without_lf", "ab\ncd", {"=ab\n", "=cd"}},
        plain_case{"longest_in_place",
                   "ab\n" + std::string(198, 'x') + "\r\n" +
                       std::string(198, 'w') + "\n",
                   {"=ab\n", in_place(std::string(198, 'x')),
                    in_place(std::string(198, 'w'))}},
        plain_case{"one_byte_too_long",
                   "ab\n" + std::string(199, 'x') + "\ncd\n",
                   {"=ab\n", read_by_lines(std::string(199, 'x')), "+", "+cd"}},
        cr_last_in_the_buffer()),
    [](const auto& info) { return info.param.what; });

TEST(writing, expands_lf_and_writes_only_full_buffers) {
  temp_dir dir;
  std::string path = dir.file("out");
  text_stream out;
  ASSERT_TRUE(create_text(out, path.c_str()));
  // A buffer less one byte and a LF: the CR fills the buffer, the LF
  // starts the next.
  const unsigned full = stream_buffer_size;
  std::string text = std::string(full - 1, 'a') + "\n";
  ASSERT_TRUE(write_text(out, bytes_of(text), text.size()));
  EXPECT_EQ(file_bytes(path), std::string(full - 1, 'a') + "\r");
  ASSERT_TRUE(write_text(out, bytes_of("b\n"), 2));
  EXPECT_EQ(std::filesystem::file_size(path), full);
  close_text(out);
  EXPECT_EQ(file_bytes(path), std::string(full - 1, 'a') + "\r\nb\r\n");
}

TEST(writing, keeps_nothing_after_a_failed_write) {
  // The CR of a CR LF fills the buffer, whose write fails: its LF, too, is
  // never written, and so not left to the close.
  text_stream out;
  ASSERT_TRUE(start_text(out, open("/dev/full", O_WRONLY)));
  std::string text = std::string(stream_buffer_size - 1, 'a') + "\n";
  EXPECT_FALSE(write_text(out, bytes_of(text), text.size()));
  EXPECT_EQ(out.pending, 0u);
  EXPECT_FALSE(write_text(out, bytes_of("b\n"), 2));
  EXPECT_EQ(out.pending, 0u);
  close_text(out);
}

TEST(writing, adds_nothing_at_close) {
  temp_dir dir;
  std::string path = dir.file("out");
  text_stream out;
  ASSERT_TRUE(create_text(out, path.c_str()));
  ASSERT_TRUE(write_text(out, bytes_of("no end"), 6));
  close_text(out);
  EXPECT_EQ(file_bytes(path), "no end");
}

TEST(writing, a_line_that_fills_the_buffer_exactly_then_more_lines) {
  // 256 bytes at a time, each a piece of 57 bytes and a line of 197 and
  // CR LF: the last CR LF of the buffer ends exactly at its end, and the
  // lines after it start the next one.
  static_assert(stream_buffer_size % 256 == 0);
  const unsigned filling = stream_buffer_size / 256;
  temp_dir dir;
  std::string path = dir.file("out");
  text_stream out;
  ASSERT_TRUE(create_text(out, path.c_str()));
  std::string want;
  for (unsigned i = 0; i < filling + 4; ++i) {
    text_line line;
    std::string text =
        std::string(i < filling ? 197 : 3, static_cast<char>('a' + i % 26)) +
        "\n";
    line.length = text.size();
    text.copy(reinterpret_cast<char*>(line.text), text.size());
    line.text[line.length] = 0;
    if (i < filling) {
      std::string head(57, 'p');
      ASSERT_TRUE(write_text(out, bytes_of(head), head.size()));
      want += head;
    }
    ASSERT_TRUE(write_line(out, line));
    want += text.substr(0, text.size() - 1) + "\r\n";
    if (i == filling - 1) {
      EXPECT_EQ(file_bytes(path), want);  // exactly one buffer out
    }
  }
  close_text(out);
  EXPECT_EQ(file_bytes(path), want);
}

TEST(writing, a_text_whose_bytes_fill_the_buffer_goes_on_in_the_next) {
  // No LF near the buffer's end: the bytes themselves fill it, it is
  // written out, and the rest of the text goes into the next one.
  temp_dir dir;
  std::string path = dir.file("out");
  text_stream out;
  ASSERT_TRUE(create_text(out, path.c_str()));
  std::string text = std::string(stream_buffer_size * 2 + 100, 'w') + "\n";
  ASSERT_TRUE(write_text(out, bytes_of(text), text.size()));
  EXPECT_EQ(file_bytes(path), text.substr(0, stream_buffer_size * 2));
  close_text(out);
  EXPECT_EQ(file_bytes(path), text.substr(0, text.size() - 1) + "\r\n");
}

// A workfile made by the host in the directory, as the run makes it.
bool open_workfile(text_stream& work, const std::string& path,
                   const char* parameter_path = nullptr) {
  return start_text(
      work, host::create_workfile(path.c_str(), parameter_path, nullptr));
}

TEST(workfile, reads_back_what_was_written_after_rewind) {
  temp_dir dir;
  std::string path = dir.file("work");
  text_stream work;
  ASSERT_TRUE(open_workfile(work, path));
  std::string text;
  for (int i = 0; i < 300; ++i) text += "KEY" + std::to_string(i) + "\n";
  ASSERT_TRUE(write_text(work, bytes_of(text), text.size()));
  host::rewrite_progress progress{};
  ASSERT_TRUE(
      make_durable(work, host::current_directory, path.c_str(), progress));
  ASSERT_TRUE(rewind_text(work));
  std::string back;
  text_line line;
  while (read_line(work, line) == read_result::line) back += as_string(line);
  close_text(work);
  EXPECT_EQ(back, text);
}

TEST(workfile, is_rewound_only_with_nothing_pending_and_no_failure) {
  temp_dir dir;
  std::string path = dir.file("work");
  text_stream work;
  ASSERT_TRUE(open_workfile(work, path));
  ASSERT_TRUE(write_text(work, bytes_of("pending\n"), 8));
  EXPECT_FALSE(rewind_text(work)) << "pending output would be forgotten";
  host::rewrite_progress progress{};
  ASSERT_TRUE(
      make_durable(work, host::current_directory, path.c_str(), progress));
  work.failed = true;  // as after a write that failed
  EXPECT_FALSE(rewind_text(work)) << "a lost write would be forgotten";
  work.failed = false;
  EXPECT_TRUE(rewind_text(work));
  text_line line;
  ASSERT_EQ(read_line(work, line), read_result::line);
  EXPECT_EQ(as_string(line), "pending\n");
  close_text(work);
}

TEST(workfile, replaces_only_an_empty_file_that_is_no_run_file) {
  temp_dir dir;
  std::string path = dir.file("work");
  text_stream work;
  put_file(path, "the only copy");
  EXPECT_FALSE(open_workfile(work, path));
  EXPECT_EQ(file_bytes(path), "the only copy");

  put_file(path, "");
  std::string other_spelling = dir.file("./work");
  EXPECT_FALSE(open_workfile(work, path, other_spelling.c_str()));
  EXPECT_TRUE(std::filesystem::exists(path));

  ASSERT_TRUE(open_workfile(work, path, dir.file("x").c_str()));
  struct stat made;
  ASSERT_EQ(stat(path.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  close_text(work);
}

TEST(reading, a_failed_read_is_not_the_end) {
  temp_dir dir;
  text_stream in;
  ASSERT_TRUE(open_text(in, dir.file("").c_str()));
  text_line line;
  EXPECT_EQ(read_line(in, line), read_result::failed);
  close_text(in);
}

// The workfile's bytes for a text read by lines, and what a copy of the
// workfile leaves in a fresh file.
std::string copied(const std::string& bytes,
                   void (*copy)(text_stream& in, text_stream& out)) {
  temp_dir dir;
  put_file(dir.file("in"), bytes);
  text_stream in, work, out;
  EXPECT_TRUE(open_text(in, dir.file("in").c_str()));
  EXPECT_TRUE(open_workfile(work, dir.file("work")));
  text_line line;
  while (read_line(in, line) == read_result::line) {
    EXPECT_TRUE(write_line(work, line));
  }
  host::rewrite_progress progress{};
  EXPECT_TRUE(make_durable(work, host::current_directory,
                           dir.file("work").c_str(), progress));
  EXPECT_TRUE(rewind_text(work));
  EXPECT_TRUE(create_text(out, dir.file("out").c_str()));
  copy(work, out);
  close_text(in);
  close_text(work);
  close_text(out);
  return file_bytes(dir.file("out"));
}

void copy_by_lines(text_stream& in, text_stream& out) {
  text_line line;
  while (read_line(in, line) == read_result::line) {
    EXPECT_TRUE(write_line(out, line));
  }
}

void copy_whole(text_stream& in, text_stream& out) {
  EXPECT_EQ(copy_stored_text(in, out), copy_result::done);
}

TEST(copying, the_workfile_as_line_by_line) {
  std::string mixed;
  for (int i = 0; i < 200; ++i) {
    mixed += std::string(i % 13, 'a' + i % 26);
    mixed += "\r\n\n\r\0x\x7f\xff"[i % 8];
  }
  const std::string inputs[] = {
      "",
      "no line end",
      std::string(511, 'x') + "\r\n" + std::string(600, 'y') + "\n",
      std::string(1023, 'z') + "\n\n\r\r\n",
      mixed,
      mixed + "\x1a" + mixed,
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(copied(input, copy_whole), copied(input, copy_by_lines))
        << "input of " << input.size() << " bytes";
  }
}

TEST(copying, a_failed_read_is_reported) {
  temp_dir dir;
  text_stream in, out;
  ASSERT_TRUE(open_text(in, dir.file("").c_str()));
  ASSERT_TRUE(create_text(out, dir.file("out").c_str()));
  EXPECT_EQ(copy_stored_text(in, out), copy_result::read_failed);
  close_text(in);
  close_text(out);
}

}  // namespace

TEST(process_end, writes_out_every_open_stream_however_many) {
  temp_dir dir;
  constexpr int count = 8;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static text_stream streams[count];
    for (int n = 0; n < count; ++n) {
      std::string path = dir.file("out" + std::to_string(n));
      if (!create_text(streams[n], path)) _exit(2);
      write_text(streams[n], bytes_of("pending\n"), 8);
    }
    close_text(streams[3]);  // one closed early, and started again
    create_text(streams[3], dir.file("out3"));
    write_text(streams[3], bytes_of("again\n"), 6);
    end_process(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int n = 0; n < count; ++n) {
    EXPECT_EQ(file_bytes(dir.file("out" + std::to_string(n))),
              n == 3 ? "again\r\n" : "pending\r\n")
        << n;
  }
}
