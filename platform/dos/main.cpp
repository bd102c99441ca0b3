// SPDX-License-Identifier: MIT
// Process entry on MS-DOS, called by the start-up code (start.S).
#include "platform/dos/start.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "report/report.h"
#include "run/run.h"
#include "textfile/byte_role.h"

// With the stack at the top of the program's memory and the BSS zeroed,
// both inside the block DOS gave the program.
extern "C" [[noreturn]] void dos_main(unsigned stack_top) {
  // Not even one update of the largest size fits: nothing is opened.
  if (!dos::start_host(stack_top)) fail_run(message::no_memory);
  const char* const* args = nullptr;
  int count = dos::command_arguments(args);
  run_update(count, args);
}

// Where the block cannot hold the program's data and its stack: the
// failure text goes out from the stack alone, since the BSS may not be
// touched.
extern "C" [[noreturn]] void dos_fail_early() {
  const char* parts[] = {report_text::before, message::no_memory,
                         report_text::after};
  for (const char* text : parts) {
    for (; *text != 0; ++text) {
      unsigned char bytes[2] = {static_cast<unsigned char>(*text)};
      unsigned char* end = bytes + 1;
      if (*text == '\n') end = store_lf(bytes, true);
      dos::write_early(bytes, static_cast<unsigned>(end - bytes));
    }
  }
  dos::terminate_early(1);
}
