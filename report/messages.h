// SPDX-License-Identifier: MIT
// Every failure message the program prints.
#pragma once

namespace message {
inline constexpr char argument_count[] = "Must have exactly 2 arguments";
inline constexpr char missing_update_file[] = "Missing update file";
inline constexpr char update_file_read[] = "Update file read error";
inline constexpr char no_memory[] = "Memory allocation failure";
inline constexpr char too_many_updates[] = "Too many updates in file";
inline constexpr char workfile_open[] = "Failed to open workfile";
inline constexpr char parameter_file_open[] = "Failed to open parameter file";
inline constexpr char parameter_file_read[] = "Parameter file read error";
inline constexpr char workfile_io[] = "Workfile I/O error";
inline constexpr char parameter_file_delete[] = "Parameter file deletion error";
inline constexpr char workfile_rewind[] = "Work file rewind error";
inline constexpr char parameter_file_reopen[] =
    "Failed to re-open parameter file";
inline constexpr char workfile_read[] = "Work file read error";
inline constexpr char parameter_file_io[] = "Parameter file I/O error";
}  // namespace message
