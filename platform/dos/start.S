/* SPDX-License-Identifier: MIT */
/* DOS enters a .COM program at offset 100h with every segment register on
   the program segment prefix and gives it one memory block, whose end (a
   segment) is at offset 2 of the prefix. Nothing may be written at or past
   that end: not the BSS, not the stack, which is therefore moved below it
   before anything is pushed, where DOS may have put it at the top of the
   segment whatever the block's size; interrupts wait until it is moved, or
   their frames would land there. Then dos_main (main.cpp), or where the
   block holds too little for the data and the stack reserve, the failure
   text from the stack alone. */
#ifndef TOVRIN_STACK_RESERVE
#error "TOVRIN_STACK_RESERVE: the build defines it"
#endif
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
    cmpl $__bss_end + TOVRIN_STACK_RESERVE, %eax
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
    .section .note.GNU-stack, "", @progbits
