; Without a handler of its own, DOS's INT 0 says "Divide overflow" and ends
; the program.
%include "mz.inc"
        xor bl, bl
        mov ax, 1
        div bl
        exit 7
mz_end:
