// SPDX-License-Identifier: MIT
// The backend made ready at the start, the command tail's arguments, and
// the process end.
#include "platform/dos/start.h"

#include "platform/dos/dos.h"

extern "C" {
extern const unsigned char command_tail[128];  // placed at 80h by the linker
}

namespace dos {

unsigned dos_version;

}  // namespace dos

namespace {

using namespace dos;

// The arguments from the command tail in the program segment prefix: a run
// takes two, so only as many are kept as it takes to tell more (and the
// fault build's own first).
constexpr unsigned kept_arguments = 3 + fault_arguments;
char argument_text[128];
const char* arguments[kept_arguments];

int split_command_tail() {
  const unsigned char* tail = command_tail;
  unsigned length = tail[0] < 127 ? tail[0] : 127;
  int count = 0;
  bool in_word = false;
  for (unsigned i = 0; i < length && tail[1 + i] != '\r'; ++i) {
    char c = static_cast<char>(tail[1 + i]);
    bool blank = c == ' ' || c == '\t';
    argument_text[i] = blank ? 0 : c;
    if (!blank && !in_word) {
      if (count < static_cast<int>(kept_arguments)) {
        arguments[count] = &argument_text[i];
      }
      ++count;
    }
    in_word = !blank;
  }
  return count;
}

}  // namespace

namespace host {

void exit_process(int status) {
  probe_report();
  dos::terminate_early(status);
}

}  // namespace host

namespace dos {

bool start_host(unsigned stack_top) {
  probe_paint(stack_top);
  dos_registers r{.ax = service::version};
  call_dos(r);
  dos_version = ((r.ax & 0xFF) << 8) | ((r.ax >> 8) & 0xFF);
  return set_up_storage(stack_top);
}

int command_arguments(const char* const*& args) {
  args = arguments;
  return take_fault_argument(split_command_tail(), args);
}

void write_early(const unsigned char* bytes, unsigned count) {
  dos_registers w{.ax = service::write,
                  .bx = 1,
                  .cx = word_of(count),
                  .dx = offset_of(bytes)};
  call_dos(w);
}

void terminate_early(int status) {
  dos_registers end{.ax = word_of(service::terminate |
                                  (static_cast<unsigned>(status) & 0xFF))};
  call_dos(end);
  __builtin_unreachable();
}

}  // namespace dos
