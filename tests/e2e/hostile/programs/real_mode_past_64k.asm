; Real mode with a 32-bit address: offsets past a segment's 64 KiB fault
; (#GP); a store that went through would zero the second MiB, where the
; boot loader's protected-mode code lies, and the DPMI host's tables at the
; top of memory.
%include "mz.inc"
        xor ax, ax
        mov es, ax
        mov edi, 0x100000
        xor eax, eax
        mov ecx, 0x40000
        cld
        a32 rep stosd
        exit 4
mz_end:
