; The error code of a segment load's #GP is the faulting selector, whatever
; EAX holds: the exception handler's frame carries it, and the board's stop
; line names it.
%include "dpmi32.inc"
pm32:   mov ax, 0x0202          ; the host's own handler, for later
        mov bl, 13
        int 0x31
        mov [host_cs], cx
        mov [host_ip], edx
        mov ax, 0x0203
        mov bl, 13
        mov cx, [code32]
        mov edx, on_gp
        int 0x31
        jnc .set
        exit 0x30
.set:   mov eax, 0x12345678
        mov ds, [bad]
        exit 0x31
on_gp:  cmp word [esp + 8], 0x7FF4
        je .right
        exit 0x32               ; a wrong code in the frame
.right: ; the same fault once more, without a handler: the stop line
        mov ax, 0x0203
        mov bl, 13
        mov cx, [host_cs]
        mov edx, [host_ip]
        int 0x31
        mov eax, 0x12345678
        mov ds, [bad]
        exit 0x33
bad:    dw 0x7FF7
host_ip: dd 0
host_cs: dw 0
mz_end:
