// SPDX-License-Identifier: MIT
// The one way out of a failed run: banner and message on standard output,
// then status 1.
#pragma once

// What stands before and after the message, LF written as CR LF.
namespace report_text {
inline constexpr char before[] = "\n\nTOVRIN error \n";
inline constexpr char after[] = "\n\n\n";
}  // namespace report_text

[[noreturn]] void fail_run(const char* message);
