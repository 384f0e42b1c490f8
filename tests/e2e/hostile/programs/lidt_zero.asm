; An interrupt vector table of limit 0: the next interrupt shuts the CPU
; down (a triple fault) and the board resets. After the reset the program
; finds the file it left and ends.
%include "mz.inc"
        mov ax, 0x3D00
        mov dx, mark
        int 0x21
        jc .first
        exit 9                  ; the second run, after the reset
.first: mov ah, 0x3C
        xor cx, cx
        mov dx, mark
        int 0x21
        mov bx, ax
        mov ah, 0x3E
        int 0x21
        lidt [empty]
        mov ah, 0x30
        int 0x21
        exit 1
empty:  dw 0
        dd 0
mark:   db 'RESET.MRK', 0
mz_end:
