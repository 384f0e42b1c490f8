; Says that it runs, then spins for ever, as a program waiting for something
; that never comes.
%include "mz.inc"
        mov ah, 0x40
        mov bx, 2
        mov cx, said_end - said
        mov dx, said
        int 0x21
        jmp spin
said:   db 'spinning', 13, 10
said_end:
        times 0x1E0 - 0xE0 - ($ - $$) db 0x90
spin:   jmp spin                ; at 01E0h
mz_end:
