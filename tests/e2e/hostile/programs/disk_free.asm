; The free space DOS reports (36h) is what the drive lets a program write:
; the board runs with --disk-free 20000, four 4 KiB clusters.
%include "mz.inc"
        mov ah, 0x36
        xor dl, dl
        int 0x21
        cmp ax, 0xFFFF
        jne .a
        exit 11
.a:     mul cx                  ; bytes per cluster
        test dx, dx
        jz .b
        exit 12
.b:     mul bx                  ; free bytes in DX:AX
        cmp dx, 0
        jne .c
        cmp ax, 16384
        jae .d
.c:     exit 13
.d:     cmp ax, 20000
        jbe .e
        exit 14
.e:     exit 0
mz_end:
