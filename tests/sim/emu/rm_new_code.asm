; Real mode: code that DOS replaces under the program must run as it is
; now, not as the CPU translated it before. `slot` is run, then DOS reads
; new code over it (3Fh; the test's DOS puts "mov al, '2'" there), then it
; is run again; then two children are started one after the other at the
; same address, each printing its own letter. Prints "12" and the two
; letters; exits with status 0.
        org 0x100
        call slot
        call print
        mov ah, 0x3F
        mov bx, 5
        mov cx, slot_end - slot
        mov dx, slot
        int 0x21
        call slot
        call print
        mov ax, 0x4B00
        int 0x21
        mov ax, 0x4B00
        int 0x21
        mov ax, 0x4C00
        int 0x21
        hlt
print:
        mov ah, 0x02
        mov dl, al
        int 0x21
        ret
slot:
        mov al, '1'
        ret
slot_end:
