// The one way out of a failed run: banner and message on standard output,
// then status 1.
#pragma once

[[noreturn]] void fail_run(const char* message);
