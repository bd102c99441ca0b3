/* SPDX-License-Identifier: MIT */
/* The limit of tovrin's design: the same durable calls in the same order,
 * with nothing else around them. The parameter file's directory locked for
 * the run; the update file read; the workfile made exclusive and
 * owner-only and locked; the parameter file opened and its access list
 * read; the text converted LF to CR LF (memchr, memcpy) into the workfile
 * through a 64 KiB buffer, the disk started every MiB; the workfile
 * synced; the rewrite's marker made beside the parameter file and the
 * directory synced, which puts the workfile's name on the disk too; the
 * parameter file renamed to a private name, deleted and made anew with no
 * access, under a write lease; the workfile copied back through the same
 * buffer; the file given its access and the lease let go of, then the new
 * file and the directory synced once each; the marker deleted; the
 * workfile deleted and the directory synced once more, for both. It keeps no update and checks nothing: the benchmark's floor for a
 * program that does this job this way.
 *
 * Built with -DDOS_READING it reads the text as MS-DOS text is read, the
 * floor for CR LF text: the first Ctrl-Z ends the text (memchr once per
 * buffer), and every CR is dropped (memchr within each line) before its
 * LF is written as CR LF.
 *
 * Usage: limit PARAMETER-FILE UPDATE-FILE (names in the current folder). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#define BUFFER_SIZE (64 * 1024)
#define WRITEBACK_UNIT (1u << 20)

/* Page-aligned, as the program's own buffers are: where the linker would
 * put them otherwise costs the copies more than the rest of the work. */
static _Alignas(4096) unsigned char in[BUFFER_SIZE];
static _Alignas(4096) unsigned char out[BUFFER_SIZE];
static unsigned out_pending;
static unsigned unwritten;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void put(int file, const unsigned char* from, unsigned count) {
  if (write(file, from, count) != (ssize_t)count) die("write");
  unwritten += count;
  if (unwritten >= WRITEBACK_UNIT) {
    unwritten = 0;
    sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

static void add(int file, const unsigned char* from, unsigned count) {
  while (count > 0) {
    unsigned room = BUFFER_SIZE - out_pending;
    unsigned n = count < room ? count : room;
    memcpy(out + out_pending, from, n);
    out_pending += n;
    from += n;
    count -= n;
    if (out_pending == BUFFER_SIZE) {
      put(file, out, out_pending);
      out_pending = 0;
    }
  }
}

/* The bytes of a line before its LF, or of the text's end, into the
 * output: as they are, or with every CR dropped. */
static void add_line_bytes(int file, const unsigned char* from,
                           const unsigned char* end) {
#ifdef DOS_READING
  const unsigned char* cr;
  while (from != end &&
         (cr = memchr(from, '\r', (size_t)(end - from))) != NULL) {
    add(file, from, (unsigned)(cr - from));
    from = cr + 1;
  }
#endif
  add(file, from, (unsigned)(end - from));
}

/* The line's bytes and CR LF, straight into the buffer where it has room. */
static void add_line(int file, const unsigned char* from,
                     const unsigned char* lf) {
  unsigned count = (unsigned)(lf - from);
#ifdef DOS_READING
  /* Nearly always a CR LF line: its one CR is the byte before the LF. */
  if (count > 0 && lf[-1] == '\r') --count;
  if (memchr(from, '\r', count) != NULL) {
    add_line_bytes(file, from, from + count);
    add(file, (const unsigned char*)"\r\n", 2);
    return;
  }
#endif
  if (BUFFER_SIZE - out_pending > count + 2) { /* the usual case */
    memcpy(out + out_pending, from, count);
    out[out_pending + count] = '\r';
    out[out_pending + count + 1] = '\n';
    out_pending += count + 2;
  } else {
    add(file, from, count);
    add(file, (const unsigned char*)"\r\n", 2);
  }
}

static void flush(int file) {
  if (out_pending > 0) put(file, out, out_pending);
  out_pending = 0;
  unwritten = 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* parameter = argv[1];
  int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || flock(directory, LOCK_EX) != 0) die("directory");

  int updates = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (updates < 0 || read(updates, in, sizeof in) < 0) die("update file");
  close(updates);

  int work = open("TEMPSYSP.TMP",
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (work < 0 || flock(work, LOCK_EX | LOCK_NB) != 0) die("workfile");
  int text = open(parameter, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  struct stat rights;
  if (text < 0 || fstat(text, &rights) != 0) die("parameter file");
  char acl[256];
  (void)fgetxattr(text, "system.posix_acl_access", acl, sizeof acl);

  ssize_t got = 0;
  int text_ended = 0;
  while (!text_ended && (got = read(text, in, sizeof in)) > 0) {
    const unsigned char* from = in;
    const unsigned char* end = in + got;
#ifdef DOS_READING
    const unsigned char* ctrl_z = memchr(in, 0x1a, (size_t)got);
    if (ctrl_z != NULL) {
      end = ctrl_z;
      text_ended = 1;
    }
#endif
    const unsigned char* lf;
    while ((lf = memchr(from, '\n', (size_t)(end - from))) != NULL) {
      add_line(work, from, lf);
      from = lf + 1;
    }
    add_line_bytes(work, from, end);
  }
  if (got < 0) die("read");
  close(text);
  flush(work);
  if (fsync(work) != 0) die("workfile sync");

  int marker = open("TEMPSYSP.NEW",
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  if (marker < 0 || close(marker) != 0 || fsync(directory) != 0) {
    die("marker");
  }
  if (rename(parameter, "TEMPSYSP.OLD") != 0 || unlink("TEMPSYSP.OLD") != 0) {
    die("unlink");
  }
  if (lseek(work, 0, SEEK_SET) != 0) die("lseek");
  int made =
      open(parameter, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  struct stat new_file;
  if (made < 0 || fstat(made, &new_file) != 0) die("parameter file anew");
  if (fcntl(made, F_SETLEASE, F_WRLCK) != 0) die("lease");
  while ((got = read(work, out, sizeof out)) > 0) put(made, out, (unsigned)got);
  if (got < 0) die("copy back");
  unwritten = 0;
  /* Its access once it is whole, then one sync for both: the marker,
     durable until then, marks it. */
  if (fchmod(made, rights.st_mode & 0777) != 0 ||
      fcntl(made, F_SETLEASE, F_UNLCK) != 0) {
    die("parameter file access");
  }
  if (fsync(made) != 0 || fsync(directory) != 0) die("parameter file sync");
  if (unlink("TEMPSYSP.NEW") != 0) die("marker gone");
  close(made);
  close(work);
  if (unlink("TEMPSYSP.TMP") != 0) die("unlink workfile");
  int current = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0 || fsync(current) != 0) die("last directory sync");
  close(current);
  close(directory);
  return 0;
}
