; A file cannot grow past DOS's largest size: a write at the last byte a
; seek reaches writes nothing, as on a full disk, and the file's end stays
; where a seek can reach it.
%include "mz.inc"
        mov ah, 0x3C
        xor cx, cx
        mov dx, name
        int 0x21
        expect_carry 11, 0
        mov bx, ax
        mov ax, 0x4200
        mov cx, 0x7FFF
        mov dx, 0xFFFF
        int 0x21
        expect_carry 12, 0
        mov ah, 0x40
        mov cx, 3
        mov dx, name
        int 0x21
        expect_carry 13, 0
        test ax, ax
        jz .a
        exit 14
.a:     mov ax, 0x4202
        xor cx, cx
        xor dx, dx
        int 0x21
        expect_carry 15, 0
        mov ah, 0x3E
        int 0x21
        mov ah, 0x41
        mov dx, name
        int 0x21
        exit 0
name:   db 'BIG.DAT', 0
mz_end:
