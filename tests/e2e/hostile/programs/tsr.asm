; Terminate and stay resident: the program ends there with its status;
; only a DOS that does not serve 31h lets it run on.
%include "mz.inc"
        mov dx, 0x20            ; 512 bytes stay
        mov ax, 0x3105
        int 0x21
        exit 9
mz_end:
