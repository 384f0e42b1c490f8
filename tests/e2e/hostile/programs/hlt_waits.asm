; HLT waits for the next interrupt: 20 of them with interrupts on take at
; least 19 of the BIOS's timer ticks.
%include "mz.inc"
        xor ax, ax
        mov es, ax
        mov bx, [es:0x46C]
        mov cx, 20
.wait:  sti
        hlt
        loop .wait
        mov ax, [es:0x46C]
        sub ax, bx
        cmp ax, 19
        jae .ok
        exit 1
.ok:    exit 0
mz_end:
