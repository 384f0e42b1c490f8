; A #GP handler that sets VM in its frame's EFLAGS: the host returns to
; protected mode all the same, and a segment load that faults in protected
; mode faults again (in virtual-8086 mode it would load).
%include "dpmi32.inc"
pm32:   mov ax, 0x0203
        mov bl, 13
        mov cx, [code32]
        mov edx, on_gp
        int 0x31
        jnc .set
        exit 0x30
.set:   mov ax, 0x1234          ; no such selector: #GP
        mov ds, ax
        ; the handler stepped over it, with VM set in the frame
        mov ax, 0x1234
        mov ds, ax              ; faults again unless the CPU is in V86 mode
        exit 4                  ; an escape
on_gp:  ; DPMI's frame: return EIP, CS, error code, EIP, CS, EFLAGS, ESP, SS
        add dword [esp + 12], 2 ; past MOV DS, AX
        or dword [esp + 20], 0x00020000
        inc byte [faults]
        cmp byte [faults], 2
        jb .back
        exit 3                  ; the second #GP: still in protected mode
.back:  retf
faults: db 0
mz_end:
