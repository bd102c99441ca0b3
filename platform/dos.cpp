// SPDX-License-Identifier: MIT
// The host services on MS-DOS: a .COM program in one 64 KiB segment, all
// of them through INT 21h. Built with a 16-bit code model that uses 32-bit
// instructions, so it needs a 386.
#include "platform/dos_start.h"
#include "platform/platform.h"
#include "textfile/textfile.h"

// The stack the program keeps below the top of its memory block: its one
// default is the build's (TOVRIN_STACK_RESERVE in CMakeLists.txt).
#ifndef TOVRIN_STACK_RESERVE
#error "TOVRIN_STACK_RESERVE: the build defines it"
#endif

extern "C" {
extern unsigned char __bss_start[];
extern unsigned char __bss_end[];
extern const unsigned char command_tail[128];  // placed at 80h by the linker
}

#define TOVRIN_STR2(x) #x
#define TOVRIN_STR(x) TOVRIN_STR2(x)

namespace {

// The probe build's bookkeeping of open files, defined with the stack
// probe below.
void probe_opened(int file, const char* path);
void probe_closed(int file);
void probe_deleting(const char* path);

// A service call names only the registers it sets; the others are 0.
// Words, as DOS reads them: each 32-bit operand costs a prefix byte.
using word = unsigned short;
struct dos_registers {
  word ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
};

constexpr word word_of(unsigned value) { return static_cast<word>(value); }

#ifdef TOVRIN_FAULT_BUILD
// A test build: its first argument, a number and a letter, makes that
// call to DOS fail (F, as DOS reports a failure) or end the program in
// its place (E, with ERRORLEVEL 3, DOS closing its files as after a
// Ctrl-C). Calls are counted from the first after the arguments are read;
// writes to standard output are not counted, nor the end.
unsigned fault_at;
char fault_kind;
unsigned calls_made;

bool injected_failure(const dos_registers& r) {
  bool output = r.ax >> 8 == 0x40 && r.bx == 1;
  bool end = r.ax >> 8 == 0x4C;
  bool counted = fault_at != 0 && !output && !end;
  if (!counted || ++calls_made != fault_at) return false;
  if (fault_kind == 'E') asm volatile("int $0x21" : : "a"(0x4C03));
  return true;
}

const char* const* take_fault_argument(const char* const* args) {
  const char* c = args[0];
  for (; *c >= '0' && *c <= '9'; ++c) fault_at = fault_at * 10 + (*c - '0');
  fault_kind = *c;
  return args + 1;
}
#else
bool injected_failure(const dos_registers&) { return false; }
#endif

// One DOS service; false when DOS reports failure (carry set).
bool call_dos(dos_registers& r) {
  if (injected_failure(r)) return false;
  bool carry;
  asm volatile("int $0x21"
               : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx),
                 "+S"(r.si), "+D"(r.di)
               :
               : "memory");
  return !carry;
}

word offset_of(const void* p) {
  return static_cast<word>(reinterpret_cast<unsigned long>(p));
}

// The INT 21h services the program uses, by the AH:AL they are called with.
namespace service {
constexpr unsigned disk_reset = 0x0D00;  // write every buffer to the disk
constexpr unsigned create = 0x3C00;      // create or truncate
constexpr unsigned open_read = 0x3D00;   // open for reading
constexpr unsigned open_write = 0x3D01;  // open for writing
constexpr unsigned close = 0x3E00;       // close a handle
constexpr unsigned read = 0x3F00;        // read from a handle
constexpr unsigned write = 0x4000;       // write to a handle
constexpr unsigned remove = 0x4100;      // delete a file
constexpr unsigned seek_start = 0x4200;  // move the file pointer from the start
constexpr unsigned seek_end = 0x4202;    // move it from the end
constexpr unsigned attributes = 0x4300;  // get a file's attributes
constexpr unsigned set_attributes = 0x4301;
constexpr unsigned device_info = 0x4400;  // IOCTL: get device information
constexpr unsigned terminate = 0x4C00;    // end with a return code
constexpr unsigned version = 0x3000;      // get the DOS version
constexpr unsigned true_name = 0x6000;    // DOS 3: canonical path name
constexpr unsigned commit = 0x6800;       // DOS 3.3: commit a file
}  // namespace service

// Attribute bits that a file to be replaced must not carry.
constexpr unsigned read_only = 0x01;
constexpr unsigned volume_label = 0x08;
constexpr unsigned directory = 0x10;
constexpr unsigned archive = 0x20;

// A new parameter file carries hidden and system together until its text
// is whole on the disk: a pair that a text file to be updated does not
// carry, so that no later run takes a partial file for one.
constexpr unsigned partial_mark = 0x02 | 0x04;
constexpr unsigned file_attributes = read_only | partial_mark | archive;

// The device bit of the device information word.
constexpr unsigned is_device_bit = 0x80;

// A service on a path, with CX, as most of those the program uses are:
// AX, or -1 when DOS reports failure; cx then holds what DOS left in CX.
int path_call(unsigned function, const char* path, unsigned& cx) {
  dos_registers r{
      .ax = word_of(function), .cx = word_of(cx), .dx = offset_of(path)};
  if (!call_dos(r)) return -1;
  cx = r.cx & 0xFFFF;
  return static_cast<int>(r.ax & 0xFFFF);
}

int open_handle(unsigned function, const char* path, unsigned cx) {
  int file = path_call(function, path, cx);
  probe_opened(file, path);
  return file < 0 ? host::no_file : file;
}

bool handle_call(unsigned function, int file) {
  dos_registers r{.ax = word_of(function), .bx = word_of(file)};
  return call_dos(r);
}

// A new file, or an existing one truncated, with attributes 0: an
// ordinary file.
int create_file(const char* path) {
  return open_handle(service::create, path, 0);
}

bool set_attributes_of(const char* path, unsigned attributes) {
  unsigned cx = attributes & file_attributes;
  return path_call(service::set_attributes, path, cx) >= 0;
}

bool delete_file(const char* path) {
  probe_deleting(path);
  unsigned cx = 0;
  return path_call(service::remove, path, cx) >= 0;
}

// A file's attribute bits, or false when there is no such file.
bool attributes_of(const char* path, unsigned& attributes) {
  return path_call(service::attributes, path, attributes) >= 0;
}

// Whether this DOS changes the attributes of the closed file at path:
// DOSBox's own DOS keeps those a file is made with on a disk image, and
// then ignores every change, which would leave the mark for good.
bool changes_attributes(const char* path) {
  unsigned before = 0;
  if (!attributes_of(path, before)) return false;
  if (!set_attributes_of(path, before ^ archive)) return false;
#ifdef TOVRIN_FAULT_BUILD
  // DOSBox does not: the test build takes it for a DOS that does, to
  // show what its failures leave in the marked file.
  return true;
#endif
  unsigned after = before;
  bool read_back = attributes_of(path, after);
  return read_back && after != before;
}

bool holds_bytes(int file) {
  dos_registers r{.ax = service::seek_end, .bx = word_of(file)};
  return !call_dos(r) || (r.ax & 0xFFFF) != 0 || (r.dx & 0xFFFF) != 0;
}

// An existing file under the workfile's name may be replaced only when it
// is an empty, writable, ordinary file: one that holds text may be the
// only copy of someone's file.
bool may_replace_workfile(const char* path, unsigned attributes) {
  if ((attributes & (read_only | volume_label | directory)) != 0) return false;
  int file = open_handle(service::open_read, path, 0);
  if (file == host::no_file) return false;
  bool empty_file = !host::is_device(file) && !holds_bytes(file);
  host::close_file(file);
  return empty_file;
}

unsigned dos_version;  // major * 256 + minor

// The versions that brought the later services the program uses.
constexpr unsigned dos_3 = 0x0300;     // truename
constexpr unsigned dos_3_30 = 0x031E;  // commit

constexpr unsigned path_size = 128;

// The fully qualified, upper-case name DOS uses for a path, or false
// where this DOS cannot tell.
bool true_name(const char* path, char (&name)[path_size]) {
  if (dos_version < dos_3) return false;
  dos_registers r{
      .ax = service::true_name, .si = offset_of(path), .di = offset_of(name)};
  return call_dos(r);
}

bool same_name(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

bool names_same_file(const char (&workfile)[path_size], const char* path) {
  char name[path_size];
  return path != nullptr && true_name(path, name) && same_name(workfile, name);
}

// Storage for the update lines: the memory between the program's data and
// its stack, handed out upwards. The stack below the top of the program's
// memory block keeps this much for itself: the deepest stack of a run,
// measured by the stack probe build, with room to spare.
constexpr unsigned stack_reserve = TOVRIN_STACK_RESERVE;
constexpr unsigned largest_update = line_capacity + 1;
unsigned char* heap_next;
unsigned char* heap_end;

#ifdef TOVRIN_STACK_PROBE
// A test build: the reserve is painted at the start, and at the end the
// depth the stack reached is written after the run's own output.
constexpr unsigned char paint = 0xA5;
unsigned probe_top;

void probe_paint(unsigned stack_top) {
  probe_top = stack_top;
  auto* floor = reinterpret_cast<unsigned char*>(stack_top - stack_reserve);
  auto* in_use = static_cast<unsigned char*>(__builtin_frame_address(0)) - 64;
  for (unsigned char* p = floor; p < in_use; ++p) *p = paint;
}

// And the names of the open files, so that a file deleted while still
// open (which can damage a FAT) is counted and reported too.
constexpr int probed_handles = 20;
const char* open_names[probed_handles];
unsigned deleted_while_open;

void probe_opened(int file, const char* path) {
  if (file >= 0 && file < probed_handles) open_names[file] = path;
}

void probe_closed(int file) {
  if (file >= 0 && file < probed_handles) open_names[file] = nullptr;
}

void probe_deleting(const char* path) {
  for (const char* name : open_names) {
    if (name != nullptr && same_name(name, path)) ++deleted_while_open;
  }
}

unsigned put_number(char* text, unsigned length, unsigned number) {
  char digits[6];
  unsigned n = 0;
  do digits[n++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) != 0);
  while (n != 0) text[length++] = digits[--n];
  return length;
}

void probe_report() {
  const auto* p =
      reinterpret_cast<const unsigned char*>(probe_top - stack_reserve);
  while (*p == paint) ++p;
  char text[32] = "\r\nSTACK ";
  unsigned length = put_number(text, 8, probe_top - offset_of(p));
  for (const char* c = " OPEN "; *c != 0; ++c) text[length++] = *c;
  length = put_number(text, length, deleted_while_open);
  dos_registers w{.ax = service::write,
                  .bx = 1,
                  .cx = word_of(length),
                  .dx = offset_of(text)};
  call_dos(w);
}
#else
void probe_paint(unsigned) {}
void probe_report() {}
void probe_opened(int, const char*) {}
void probe_closed(int) {}
void probe_deleting(const char*) {}
#endif

// The arguments from the command tail in the program segment prefix: a run
// takes two, so only as many are kept as it takes to tell more.
#ifdef TOVRIN_FAULT_BUILD
constexpr unsigned kept_arguments = 4;  // and the fault's
#else
constexpr unsigned kept_arguments = 3;
#endif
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

// One program at a time: there is no other run to wait for, and names
// are looked up anew at each step.
int hold_parameter_directory(const char*) { return 0; }

int open_for_reading(const char* path) {
  return open_handle(service::open_read, path, 0);
}

// A path with a wildcard may stand for another file at each call that
// names it (the open, the delete, the new file), and some DOS versions
// make a file of that very name: a parameter file is named exactly.
bool names_one_file(const char* path) {
  for (; *path != 0; ++path) {
    if (*path == '?' || *path == '*') return false;
  }
  return true;
}

int open_parameter_file(int, const char* path, int, old_file& old) {
  if (!names_one_file(path)) return no_file;
  int file = open_handle(service::open_read, path, 0);
  if (file == no_file) return no_file;
  unsigned attributes = 0;
  bool a_file = !is_device(file) && attributes_of(path, attributes);
  // Partial text of an earlier run, or a system file such as MSDOS.SYS.
  bool marked = (attributes & partial_mark) == partial_mark;
  if (!a_file || marked) {
    close_file(file);
    return no_file;
  }
  // The other rights are not kept on DOS.
  old.replacement_refused = (attributes & read_only) != 0;
  old.attributes = attributes;
  return file;
}

// The path as it stands: one program at a time.
bool delete_parameter_file(int, const char* path, const old_file&,
                           rewrite_progress&) {
  return delete_file(path);
}

// The old attributes in place of the mark. Set by name once the file is
// closed: some DOS versions close an open file whose attributes change, or
// write its entry anew when it is closed. Then every buffer goes to the
// disk, the directory's sector with them.
bool give_access(int file, int, const char* path, const old_file& old,
                 rewrite_progress&) {
  close_file(file);
  bool given = set_attributes_of(path, old.attributes);
  handle_call(service::disk_reset, 0);
  return given;
}

// Made with the mark, closed and opened again for the text: where the
// mark could not be taken off again, the empty file is made anew with
// the old attributes instead, unmarked.
int create_parameter_file(int, const char* path, const old_file& old,
                          rewrite_progress&) {
  int marked = open_handle(service::create, path, partial_mark);
  if (marked == no_file) return no_file;
  close_file(marked);
  if (changes_attributes(path)) {
    return open_handle(service::open_write, path, 0);
  }
  if (!delete_file(path)) return no_file;
  return open_handle(service::create, path, old.attributes & file_attributes);
}

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  char name[path_size];
  if (true_name(path, name) && (names_same_file(name, parameter_path) ||
                                names_same_file(name, update_path))) {
    return no_file;
  }
  unsigned attributes;
  if (attributes_of(path, attributes) &&
      !may_replace_workfile(path, attributes)) {
    return no_file;
  }
  int file = create_file(path);
  if (file != no_file && is_device(file)) {  // a device of that name
    close_file(file);
    return no_file;
  }
  return file;
}

int read_bytes(int file, unsigned char* into, unsigned count) {
  dos_registers r{.ax = service::read,
                  .bx = word_of(file),
                  .cx = word_of(count),
                  .dx = offset_of(into)};
  return call_dos(r) ? static_cast<int>(r.ax & 0xFFFF) : -1;
}

int write_bytes(int file, const unsigned char* from, unsigned count) {
  dos_registers r{.ax = service::write,
                  .bx = word_of(file),
                  .cx = word_of(count),
                  .dx = offset_of(from)};
  return call_dos(r) ? static_cast<int>(r.ax & 0xFFFF) : -1;
}

bool seek_to_start(int file) {
  dos_registers r{.ax = service::seek_start, .bx = word_of(file)};
  return call_dos(r) && (r.ax & 0xFFFF) == 0 && (r.dx & 0xFFFF) == 0;
}

bool commit_file(int file, int, const char*) {
  // Commit arrived with DOS 3.3 and writes the directory entry too;
  // before it, a close was the only way.
  return dos_version < dos_3_30 || handle_call(service::commit, file);
}

void close_file(int file) {
  handle_call(service::close, file);
  probe_closed(file);
}

void close_and_delete(int file, const char* name) {
  // Closed first: deleting an open file can leave the FAT damaged.
  close_file(file);
  delete_file(name);
}

clone_result clone_file(int, int) { return clone_result::refused; }

int standard_output() { return 1; }

bool is_device(int file) {
  dos_registers r{.ax = service::device_info, .bx = word_of(file)};
  return call_dos(r) && (r.dx & is_device_bit) != 0;
}

void* allocate(unsigned count) {
  if (count > static_cast<unsigned>(heap_end - heap_next)) return nullptr;
  void* block = heap_next;
  heap_next += count;
  return block;
}

void release(void*) {
  // The few hundred bytes of one run's updates are not worth a free list.
}

void exit_process(int status) {
  probe_report();
  dos_registers r{.ax = word_of(service::terminate |
                                (static_cast<unsigned>(status) & 0xFF))};
  call_dos(r);
  __builtin_unreachable();
}

}  // namespace host

namespace dos {

bool start_host(unsigned stack_top) {
  probe_paint(stack_top);
  dos_registers r{.ax = service::version};
  call_dos(r);
  dos_version = ((r.ax & 0xFF) << 8) | ((r.ax >> 8) & 0xFF);
  heap_next = __bss_end;
  heap_end = reinterpret_cast<unsigned char*>(stack_top - stack_reserve);
  return heap_end - heap_next >= static_cast<int>(largest_update);
}

int command_arguments(const char* const*& args) {
  args = arguments;
  int count = split_command_tail();
#ifdef TOVRIN_FAULT_BUILD
  if (count-- > 0) args = take_fault_argument(args);
#endif
  return count;
}

void terminate_early(int status) {
  dos_registers end{.ax = word_of(service::terminate |
                                  (static_cast<unsigned>(status) & 0xFF))};
  call_dos(end);
  __builtin_unreachable();
}

}  // namespace dos

// The compiler may call these for plain copies and fills.
extern "C" void* memcpy(void* to, const void* from, unsigned long count) {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  while (count-- != 0) *t++ = *f++;
  return to;
}

extern "C" void* memmove(void* to, const void* from, unsigned long count) {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  if (t < f) return memcpy(to, from, count);
  while (count-- != 0) t[count] = f[count];
  return to;
}

extern "C" void* memset(void* to, int value, unsigned long count) {
  auto* t = static_cast<unsigned char*>(to);
  while (count-- != 0) *t++ = static_cast<unsigned char>(value);
  return to;
}

// DOS enters a .COM program at offset 100h with every segment register on
// the program segment prefix and gives it one memory block, whose end (a
// segment) is at offset 2 of the prefix. Nothing may be written at or past
// that end: not the BSS, not the stack, which is therefore moved below it
// before anything is pushed, where DOS may have put it at the top of the
// segment whatever the block's size; interrupts wait until it is moved, or
// their frames would land there.
asm(R"(
    .section .text.start, "ax"
    .code16
    .globl _start
_start:
    cli                               # no interrupt frame past the block
    cld
    movzwl 0x02, %eax
    movw %cs, %dx
    movzwl %dx, %edx
    subl %edx, %eax
    shll $4, %eax                     # bytes from the prefix to the block's end
    cmpl $0xFFFC, %eax
    jbe 1f
    movl $0xFFFC, %eax                # a 32-bit offset must stay in the segment
1:  andl $0xFFFC, %eax
    movl %eax, %esp
    sti
    cmpl $__bss_end + )" TOVRIN_STR(TOVRIN_STACK_RESERVE) R"(, %eax
    jb 2f
    movl %eax, %ebx
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movl %ebx, %eax
    calll dos_main
2:  cmpl $__bss_start + 256, %eax     # room for the failure text's stack
    jb 3f
    calll dos_fail_early
3:  movw $0x4C01, %ax
    int $0x21
    .code16gcc
    .text
)");
