// SPDX-License-Identifier: MIT
// Bytes and lines as the tests hand them to the streams and the table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "textfile/textfile.h"

inline const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

inline std::string as_string(const text_line& line) {
  return {reinterpret_cast<const char*>(line.text), line.length};
}

// Every line a fresh read stream delivers from the given file bytes.
inline std::vector<std::string> lines_read(const std::string& bytes) {
  temp_dir dir;
  put_file(dir.file("in"), bytes);
  text_stream in;
  EXPECT_TRUE(open_text(in, dir.file("in").c_str()));
  std::vector<std::string> lines;
  text_line line;
  while (read_line(in, line) == read_result::line) {
    EXPECT_EQ(line.text[line.length], 0);
    lines.push_back(as_string(line));
  }
  EXPECT_EQ(read_line(in, line), read_result::end);
  close_text(in);
  return lines;
}
