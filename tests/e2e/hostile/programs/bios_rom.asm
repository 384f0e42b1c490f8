; The BIOS segment is ROM: a JMP $ written over DOS's INT 21h entry there
; changes nothing, and the next INT 21h still ends the program.
%include "mz.inc"
        mov ax, 0x3521
        int 0x21
        mov ax, es
        cmp ax, 0xF000
        jae .a
        exit 11                 ; DOS's entry is not in the BIOS segment
.a:     mov word [es:bx], 0xFEEB
        exit 3
mz_end:
