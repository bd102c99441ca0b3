// SPDX-License-Identifier: MIT
// Feeds arbitrary parameter and update bytes through the whole program on
// an in-memory host and checks the result against a model of the rules
// that works on whole strings.
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "memory_host.h"

namespace {

std::vector<std::string> model_lines(const std::string& file) {
  std::string text;
  for (char c : file.substr(0, file.find('\x1a'))) {
    if (c != '\r') text += c;
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    size_t size = lf == std::string::npos ? text.size() - at : lf - at + 1;
    if (size > 199) size = 199;
    lines.push_back(text.substr(at, size));
    at += size;
  }
  return lines;
}

std::string model_key(const std::string& line) {
  std::string key = line.substr(0, 2);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;  // a one-byte text has a one-byte key
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

[[noreturn]] void disagree(const char* what) {
  fprintf(stderr, "disagreement: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte splits the rest: that share of it is the parameter file.
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = rest.size() * data[0] / 255;
  std::string parameter = rest.substr(0, split);
  std::string updates = rest.substr(split);

  std::map<std::string, std::string> files{{"P.TXT", parameter},
                                           {"U.TXT", updates}};
  memory_run run = run_in_memory(files, "P.TXT", "U.TXT");

  std::vector<std::string> waiting = model_lines(updates);
  if (waiting.size() > 63) {
    if (run.status != 1 ||
        run.output != with_crlf("\n\nTOVRIN error \nToo many updates in "
                                "file\n\n\n") ||
        files.size() != 2 || files["P.TXT"] != parameter) {
      disagree("an update file of more than 63 lines");
    }
    return 0;
  }
  std::string expected;
  for (const std::string& line : model_lines(parameter)) {
    std::string written = line;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (model_key(*it) == model_key(line)) {
        written = *it;
        waiting.erase(it);
        break;
      }
    }
    expected += written;
  }
  for (const std::string& line : waiting) expected += line;
  if (run.status != 0 || !run.output.empty()) disagree("the run failed");
  if (files.count("TEMPSYSP.TMP") != 0) disagree("the workfile was left");
  if (files["P.TXT"] != with_crlf(expected)) disagree("the rewritten text");
  return 0;
}
