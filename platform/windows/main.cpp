// SPDX-License-Identifier: MIT
// Process entry on Windows: the arguments as Windows splits the command
// line, in UTF-8 for the core.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/platform.h"
#include "report/messages.h"
#include "report/report.h"
#include "run/run.h"

namespace {

// Stands for an argument that is no valid UTF-16 (an unpaired surrogate):
// never valid UTF-8 either, so the backend's conversion refuses it where
// the file is first opened, and no neighbour of a similar name is taken.
constexpr char no_name[] = "\xff";

// The arguments in UTF-8, exactly: nothing replaced by U+FFFD.
const char* const* utf8_arguments(int& count) {
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) fail_run(message::no_memory);
  auto** args =
      static_cast<const char**>(host::allocate(sizeof(char*) * (count + 1)));
  if (args == nullptr) fail_run(message::no_memory);
  for (int n = 0; n < count; ++n) {
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, words[n], -1,
                                   nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
      args[n] = no_name;
      continue;
    }
    auto* text = static_cast<char*>(host::allocate(size));
    if (text == nullptr) fail_run(message::no_memory);
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, words[n], -1, text, size,
                        nullptr, nullptr);
    args[n] = text;
  }
  args[count] = nullptr;
  return args;
}

}  // namespace

// The C runtime's start-up calls this; its own view of the arguments, in
// the ANSI code page, is not used.
int main() {
  int count = 0;
  const char* const* args = utf8_arguments(count);
  if (count < 1) run_update(0, nullptr);
  run_update(count - 1, args + 1);
}
