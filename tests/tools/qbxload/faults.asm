; A DOS program that enters protected mode as a DPMI client and then does
; what FAULT names: 1 an invalid instruction, 2 a load of a selector nobody
; allocated, 3 a write past the limit of a selector of its own. It should
; never come back; if it does, it ends with status 1 (or 2 when it could
; not even become a client).
; CS and SS start two paragraphs below the load module, at the MZ header,
; so that the offsets of this file are the offsets in the segment.
        bits 16
        org 0
        db 'MZ'
        dw (image_end - $$) % 512       ; bytes in the last page
        dw (image_end - $$ + 511) / 512 ; pages
        dw 0                            ; relocations
        dw 2                            ; header paragraphs
        dw 0x20                         ; min_alloc: the stack
        dw 0x20                         ; max_alloc: leave DOS memory for the host
        dw 0xFFFE                       ; SS: the load segment less two paragraphs
        dw image_end + 0x200            ; SP, in min_alloc's room
        dw 0                            ; checksum
        dw start                        ; IP
        dw 0xFFFE                       ; CS, as SS
        dw 0x1C                         ; relocation table
        dw 0                            ; overlay
        times 32 - ($ - $$) db 0
start:
        push cs
        pop ds
        mov ax, 0x1687                  ; is there a DPMI host?
        int 0x2F
        test ax, ax
        jnz no_client
        mov [entry], di
        mov [entry + 2], es
        mov bx, si                      ; the host's private data
        mov ah, 0x48
        int 0x21
        jc no_client
        mov es, ax
        mov ax, 1                       ; a 32-bit client
        call far [entry]
        jc no_client
        ; a 32-bit code selector over this segment, as the firmware runs
        xor ax, ax
        mov cx, 1
        int 0x31
        jc no_descriptor
        mov [code32], ax
        mov bx, ds
        mov ax, 0x0006                  ; our base
        int 0x31
        mov bx, [code32]
        mov ax, 0x0007
        int 0x31
        mov ax, 0x0008
        xor cx, cx
        mov dx, 0xFFFF
        int 0x31
        mov ax, 0x0009
        mov cx, 0x40FA                  ; 32-bit, present, ring 3, readable code
        int 0x31
        jc no_descriptor
        push word [code32]
        push word pm32
        retf

        bits 32
pm32:
%if FAULT == 1
        ud2
%elif FAULT == 2
        mov ax, 0x1234
        mov es, ax
%elif FAULT == 3
        xor ax, ax                      ; one descriptor, limit 0FFh
        mov cx, 1
        int 0x31
        jc no_descriptor32
        mov bx, ax
        mov ax, 0x0008
        xor cx, cx
        mov dx, 0x00FF
        int 0x31
        jc no_descriptor32
        mov es, bx
        mov byte [es:0x100], 1          ; one past the limit
%endif
        mov ax, 0x4C01                  ; it came back
        int 0x21
no_descriptor32:
        mov ax, 0x4C03
        int 0x21
        bits 16
came_back:
        mov ax, 0x4C01
        int 0x21
no_descriptor:
        mov ax, 0x4C03
        int 0x21
no_client:
        mov ax, 0x4C02
        int 0x21
entry:  dd 0
code32: dw 0
        align 16
image_end:
