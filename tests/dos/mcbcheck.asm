; SPDX-License-Identifier: MIT
; MCBCHECK: walks the chain of memory control blocks from the first one,
; and exits with 0 when it is whole (every block marked M, the last Z), 1
; when a block is damaged, 2 when the chain does not end.
        org 100h
        mov ah, 52h                     ; the list of lists
        int 21h
        mov ax, [es:bx - 2]             ; the first block
        mov cx, 4000
.next:  mov es, ax
        mov dl, [es:0]
        cmp dl, 'Z'
        je .whole
        cmp dl, 'M'
        jne .damaged
        add ax, [es:3]
        inc ax
        loop .next
        mov ax, 4C02h
        int 21h
.whole: mov ax, 4C00h
        int 21h
.damaged:
        mov ax, 4C01h
        int 21h
