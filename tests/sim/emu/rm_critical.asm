; A file created and written under a critical disk error, or with -DREAD
; an existing one opened and read (4 bytes to 0110h).
; Built with -DANSWER=n (the INT 24h handler's answer in AL) or -DNOHANDLER;
; with -DPM the program enters DPMI as a 32-bit client (its code runs on
; as 16-bit protected mode) and installs a protected-mode handler (0205h),
; with -DRMTOO a real-mode one (0201h) after it too.
; Exit status 11h: written (read); 22h: the write (read) failed, its AX at
; 010Ch; 33h: the create (open) failed.
%include "dpmi_enter.inc"
        org 0x100
        jmp short start
calls   db 0            ; 0102h: the handler's calls
which   db 0            ; 0103h: 'R' or 'P', the handler that ran first
h_ax    dw 0            ; 0104h: AX, DI, BP, SI at the handler's first call
h_di    dw 0
h_bp    dw 0
h_si    dw 0
err     dw 0            ; 010Ch: AX of the failed write
h_attr  dw 0            ; 010Eh: the attributes of the device BP:SI names
rbuf    times 4 db 0    ; 0110h: what the read got
start:
%ifdef PM
        mov [rm_seg], cs
        mov ah, 0x4A            ; keep 64 KiB, for the host's data
        mov bx, 0x1000
        int 0x21
        jc dpmi_failed
        DPMI_ENTER dpmi_failed
        mov [data_sel], ds
        mov ax, 0x0205
        mov bl, 0x24
        mov cx, cs
        mov edx, pm_handler
        int 0x31
        jc dpmi_failed
%ifdef RMTOO
        mov ax, 0x0201
        mov bl, 0x24
        mov cx, [rm_seg]
        mov dx, handler
        int 0x31
%endif
%elifndef NOHANDLER
        mov ax, 0x2524
        mov dx, handler
        int 0x21
%endif
%ifdef READ
        mov ax, 0x3D00
        mov dx, fname
        int 0x21
        jc create_failed
        mov bx, ax
        mov ah, 0x3F
        mov cx, 4
        mov dx, rbuf
        int 0x21
        jc write_failed
%else
        mov ah, 0x3C
        xor cx, cx
        mov dx, fname
        int 0x21
        jc create_failed
        mov bx, ax
        mov ah, 0x40
        mov cx, 4
        mov dx, data
        int 0x21
        jc write_failed
%endif
        mov ah, 0x3E
        int 0x21
        mov ax, 0x4C11
        int 0x21
write_failed:
        mov [err], ax
        mov ah, 0x3E
        int 0x21
        mov ax, 0x4C22
        int 0x21
create_failed:
        mov ax, 0x4C33
        int 0x21
%ifdef PM
dpmi_failed:
        mov ax, 0x4C44
        int 0x21
entry   dd 0
rm_seg  dw 0
data_sel dw 0
; Called as a 32-bit client's interrupt handler: an IRETD frame, on a
; stack of the host's; its data through its own selector.
pm_handler:
        push ds
        push es
        push ax
        mov ds, [cs:data_sel]
        cmp byte [calls], 0
        jne .again
        mov byte [which], 'P'
        mov [h_ax], ax
        mov [h_di], di
        mov [h_bp], bp
        mov [h_si], si
        mov es, bp
        mov ax, [es:si+4]
        mov [h_attr], ax
.again:
        inc byte [calls]
        pop ax
        pop es
        pop ds
        mov al, ANSWER
        iretd
%endif
%ifndef NOHANDLER
handler:
        cmp byte [cs:calls], 0
        jne .again
        mov byte [cs:which], 'R'
        mov [cs:h_ax], ax
        mov [cs:h_di], di
        mov [cs:h_bp], bp
        mov [cs:h_si], si
        push es
        mov es, bp
        push word [es:si+4]
        pop word [cs:h_attr]
        pop es
.again:
        inc byte [cs:calls]
        mov al, ANSWER
        iret
%endif
fname   db 'T.TXT', 0
data    db 'abcd'
