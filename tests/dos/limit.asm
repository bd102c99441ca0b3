; SPDX-License-Identifier: MIT
; LIMIT N PROGRAM [ARGUMENTS]: runs PROGRAM with the only free memory a
; block of N paragraphs (decimal), as on a machine with little memory
; left. All other free memory is held while PROGRAM runs, and right after
; the free block lies a painted guard block that reaches past the end of
; PROGRAM's 64 KiB segment, so that any write past the end of PROGRAM's
; memory is seen. The exit code is PROGRAM's, 254 when the
; guard or its control block was written to, or 255 when DOS could not
; load PROGRAM.
PARAGRAPHS_64K equ 1000h                      ; paragraphs in 64 KiB
PAINT   equ 0A5h
        org 100h
start:
        mov sp, stack_top
        mov bx, (image_end - start + 100h + 15) / 16
        mov ah, 4Ah                     ; shrink our block to the image
        int 21h
        jc fail

        mov si, 81h                     ; the command tail
        call skip_blanks
        xor ax, ax                      ; N
.digit: mov bl, [si]
        sub bl, '0'
        cmp bl, 9
        ja .number_done
        mov cx, 10
        mul cx
        xor bh, bh
        add ax, bx
        inc si
        jmp .digit
.number_done:
        mov [wanted], ax
        call skip_blanks
        mov di, program                 ; the program's path
.name:  mov al, [si]
        cmp al, ' '
        jbe .name_done
        mov [di], al
        inc si
        inc di
        jmp .name
.name_done:
        mov byte [di], 0
        mov di, tail + 1                ; the rest is the program's tail
        xor cx, cx
.rest:  mov al, [si]
        cmp al, 13
        je .rest_done
        mov [di], al
        inc si
        inc di
        inc cx
        jmp .rest
.rest_done:
        mov byte [di], 13
        mov [tail], cl

.hold:  mov bx, 0FFFFh                  ; hold every free block, the largest
        mov ah, 48h                     ; noted
        int 21h
        test bx, bx
        jz .held
        push bx
        mov ah, 48h
        int 21h
        pop bx
        jc .held
        cmp bx, [best_size]
        jbe .hold
        mov [best_size], bx
        mov [best_segment], ax
        jmp .hold
.held:  mov ax, PARAGRAPHS_64K + 10h           ; the guard: to past the segment's
        sub ax, [wanted]                ; end, with the environment's copy
        jb .small                       ; taken from the free block
        cmp ax, 40h
        jae .sized
.small: mov ax, 40h
.sized: mov [guard_size], ax
        mov bx, [best_size]             ; keep N paragraphs, then the guard,
        sub bx, [wanted]                ; at the block's end
        jb fail
        sub bx, ax
        jb fail
        sub bx, 2                       ; with a header for each
        jb fail
        mov es, [best_segment]
        mov ah, 4Ah
        int 21h
        jc fail
        mov ax, 5801h                   ; last fit: the guard at the top
        mov bx, 2
        int 21h
        mov ah, 48h
        mov bx, [guard_size]
        int 21h
        jc fail
        mov [guard_segment], ax
        mov ax, 5801h                   ; first fit again
        xor bx, bx
        int 21h
        mov es, [guard_segment]
        xor di, di
        mov cx, [guard_size]
        shl cx, 4
        mov al, PAINT
        rep stosb
        push cs
        pop es

        mov [parameters + 4], cs
        mov [parameters + 8], cs
        mov [parameters + 12], cs
        mov [saved_sp], sp
        mov dx, program
        mov bx, parameters
        mov ax, 4B00h
        int 21h
        cli
        mov sp, cs                      ; DOS 2 loses SS:SP across EXEC
        mov ss, sp
        mov sp, [cs:saved_sp]
        sti
        push cs
        pop ds
        jc fail
        mov ax, [guard_segment]         ; the guard's header and its paint
        dec ax
        mov es, ax
        mov al, [es:0]
        cmp al, 'M'
        je .marked
        cmp al, 'Z'
        jne damaged
.marked:
        mov ax, [guard_size]
        cmp [es:3], ax
        jne damaged
        mov es, [guard_segment]
        xor di, di
        mov cx, [guard_size]
        shl cx, 4
        mov al, PAINT
        repe scasb
        je .intact
        ; Six bytes are allowed: DOSBox starts a .COM with SP at FFFEh of
        ; its segment whatever the block's size, storing a zero word there
        ; and below it the CS:IP (IP 100h) it enters the program by.
        dec di
        mov dx, di
        add dx, 6                       ; the bytes end a paragraph
        test dx, 0Fh
        jnz damaged
        cmp word [es:di], 100h
        jne damaged
        cmp word [es:di + 4], 0
        jne damaged
        add di, 6
        sub cx, 5
        jbe .intact
        repe scasb
        jne damaged
.intact:
        mov ah, 4Dh
        int 21h
        mov ah, 4Ch
        int 21h
damaged:
        mov ax, 4CFEh
        int 21h
fail:   mov ax, 4CFFh
        int 21h

skip_blanks:
        cmp byte [si], ' '
        jne .done
        inc si
        jmp skip_blanks
.done:  ret

wanted          dw 0
best_size       dw 0
best_segment    dw 0
guard_segment   dw 0
guard_size      dw 0
saved_sp        dw 0
parameters      dw 0                    ; copy of our environment
                dw tail, 0
                dw 5Ch, 0
                dw 6Ch, 0
program         times 80 db 0
tail            times 130 db 0
                times 256 db 0
stack_top:
image_end:
