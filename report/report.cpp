// SPDX-License-Identifier: MIT
#include "report/report.h"

#include "textfile/textfile.h"

namespace {

void write_string(text_stream& out, const char* text) {
  unsigned length = 0;
  while (text[length] != 0) ++length;
  write_text(out, reinterpret_cast<const unsigned char*>(text), length);
}

}  // namespace

void fail_run(const char* message) {
  text_stream& out = standard_output_text();
  write_string(out, report_text::before);
  write_string(out, message);
  write_string(out, report_text::after);
  end_process(1);
}
