// SPDX-License-Identifier: MIT
#include "run/run.h"

#include "platform/platform.h"
#include "report/messages.h"
#include "report/report.h"
#include "textfile/textfile.h"
#include "updates/updates.h"

namespace {

constexpr char workfile_name[] = "TEMPSYSP.TMP";

// Static, not on the stack: TOVRIN.COM keeps only a small stack below
// its data, and each stream's buffer is larger than that.
text_stream workfile;
text_stream parameter_file;
text_line line;
int parameter_directory;
// What the open learned about the old parameter file, filled once by it
// and read through old_parameter alone from then on; and how far the
// rewrite has come, changed only by the steps that take it.
host::old_file learned_at_open;
const host::old_file& old_parameter = learned_at_open;
host::rewrite_progress progress;

// Lines are replaced within the pass only where the buffers hold many
// lines: elsewhere (DOS) the pass never calls it, and the program is
// smaller without it.
constexpr line_replacement replacement_in_pass =
    buffers_hold_many_lines ? store_replacement : nullptr;

// Reads the parameter file into the workfile, each line offered to the
// update table, then the updates that replaced nothing.
void write_updated_text(const char* parameter_path) {
  if (!start_text(parameter_file,
                  host::open_parameter_file(parameter_directory, parameter_path,
                                            workfile.file, learned_at_open))) {
    fail_run(message::parameter_file_open);
  }
  for (;;) {
    read_result got = pass_lines(parameter_file, workfile, update_may_match,
                                 replacement_in_pass, line);
    if (got == read_result::end) break;
    if (got == read_result::failed) fail_run(message::parameter_file_read);
    update_line(line);
    if (!write_line(workfile, line)) fail_run(message::workfile_io);
  }
  if (!append_updates(workfile)) fail_run(message::workfile_io);
  close_text(parameter_file);
}

// Copies the workfile, from its start, into the parameter file anew.
void copy_back(const char* parameter_path) {
  if (!start_text(parameter_file, host::create_parameter_file(
                                      parameter_directory, parameter_path,
                                      old_parameter, progress))) {
    fail_run(message::parameter_file_reopen);
  }
  switch (host::clone_file(workfile.file, parameter_file.file)) {
    case host::clone_result::cloned:
      return;
    case host::clone_result::failed:
      fail_run(message::parameter_file_io);
    case host::clone_result::refused:
      break;
  }
  switch (copy_stored_text(workfile, parameter_file)) {
    case copy_result::read_failed:
      fail_run(message::workfile_read);
    case copy_result::write_failed:
      fail_run(message::parameter_file_io);
    case copy_result::done:
      break;
  }
}

}  // namespace

void run_update(int count, const char* const* args) {
  if (count != 2) fail_run(message::argument_count);
  const char* parameter_path = args[0];
  const char* update_path = args[1];

  load_updates(update_path);
  // Another run on a file of the same directory goes first; the wait
  // ends before anything is made, as a workfile that cannot be had.
  parameter_directory = host::hold_parameter_directory(parameter_path);
  if (parameter_directory == host::directory_busy) {
    fail_run(message::workfile_open);
  }
  if (!start_text(workfile, host::create_workfile(workfile_name, parameter_path,
                                                  update_path))) {
    fail_run(message::workfile_open);
  }
  write_updated_text(parameter_path);

  // The workfile must be whole on the disk, and findable by its name,
  // before the only other copy of the text goes.
  if (!make_durable(workfile, host::current_directory, workfile_name,
                    progress)) {
    fail_run(message::workfile_io);
  }
  if (old_parameter.replacement_refused ||
      !host::delete_parameter_file(parameter_directory, parameter_path,
                                   old_parameter, progress)) {
    fail_run(message::parameter_file_delete);
  }
  if (!rewind_text(workfile)) fail_run(message::workfile_rewind);
  copy_back(parameter_path);

  // The workfile stays until the new parameter file is known to be whole
  // on the disk under its name, and open to those the old one was open to.
  if (!write_out_text(parameter_file)) fail_run(message::parameter_file_io);
  if (!host::give_access(parameter_file.file, parameter_directory,
                         parameter_path, old_parameter, progress)) {
    fail_run(message::parameter_file_io);
  }
  close_text(parameter_file);
  close_and_delete_text(workfile, workfile_name, progress);
  end_process(0);
}
