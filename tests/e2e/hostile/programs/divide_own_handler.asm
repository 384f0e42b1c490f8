; A program's own INT 0 handler (set through DOS) takes the divide error,
; as C and Pascal runtimes rely on: it steps over the DIV and the program
; ends with its own status.
%include "mz.inc"
        mov ax, 0x2500
        mov dx, on_divide
        int 0x21
        xor bl, bl
        mov ax, 1
        div bl                  ; F6 F3: the CPU returns here
        exit 6
on_divide:
        push bp
        mov bp, sp
        add word [bp + 2], 2    ; past the DIV
        pop bp
        iret
mz_end:
