/* SPDX-License-Identifier: MIT */
/* A flat MS-DOS .COM image: one segment, loaded at offset 100h. Linked as
   ELF and then copied out as raw bytes: linked straight to the binary
   format, references between objects to strings that several objects
   hold (inline variables) come out as 0. */
ENTRY(_start)
SECTIONS
{
  command_tail = 0x80;  /* in the program segment prefix */
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  __bss_start = .;
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
  __bss_end = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.fini_array*) }
  ASSERT(__bss_end < 0xE000, "program and data do not leave room for the stack")
}
