; Folders of the drive: made and removed inside it, with DOS's refusals.
%include "mz.inc"
%macro dos_name 3               ; AH, the name, the status if the carry is not %3
        mov ah, %1
        mov dx, %2
        int 0x21
%endmacro
        dos_name 0x39, sub, 0
        expect_carry 11, 0
        dos_name 0x39, sub, 1   ; there already
        expect_carry 12, 1
        cmp ax, 5
        je .a
        exit 13
.a:     mov ah, 0x3C            ; a file in it
        xor cx, cx
        mov dx, file
        int 0x21
        expect_carry 14, 0
        mov bx, ax
        mov ah, 0x3E
        int 0x21
        dos_name 0x3A, sub, 1   ; not empty
        expect_carry 15, 1
        cmp ax, 5
        je .b
        exit 16
.b:     dos_name 0x41, file, 0
        expect_carry 17, 0
        dos_name 0x3A, sub, 0
        expect_carry 18, 0
        dos_name 0x3A, sub, 1   ; gone
        expect_carry 19, 1
        cmp ax, 3
        je .c
        exit 20
.c:     dos_name 0x39, deep, 1  ; its folder is not there
        expect_carry 21, 1
        dos_name 0x39, outside, 1
        expect_carry 22, 1
        dos_name 0x3A, root, 1
        expect_carry 23, 1
        dos_name 0x39, keep, 0
        expect_carry 24, 0
        exit 0
sub:     db 'SUB', 0
file:    db 'SUB\F.TXT', 0
deep:    db 'NOPE\SUB', 0
outside: db '..\OUTSIDE', 0
root:    db '\', 0
keep:    db 'Keep', 0
mz_end:
