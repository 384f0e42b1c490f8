; Real mode: a file created and written under a critical disk error.
; Built with -DANSWER=n (the INT 24h handler's answer in AL) or -DNOHANDLER.
; Exit status 11h: written; 22h: the write failed (its AX at 010Ch); 33h:
; the create failed.
        org 0x100
        jmp short start
calls   db 0            ; 0102h: the handler's calls
        db 0
h_ax    dw 0            ; 0104h: AX, DI, BP, SI at the handler's first call
h_di    dw 0
h_bp    dw 0
h_si    dw 0
err     dw 0            ; 010Ch: AX of the failed write
start:
%ifndef NOHANDLER
        mov ax, 0x2524
        mov dx, handler
        int 0x21
%endif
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
%ifndef NOHANDLER
handler:
        cmp byte [cs:calls], 0
        jne .again
        mov [cs:h_ax], ax
        mov [cs:h_di], di
        mov [cs:h_bp], bp
        mov [cs:h_si], si
.again:
        inc byte [cs:calls]
        mov al, ANSWER
        iret
%endif
fname   db 'T.TXT', 0
data    db 'abcd'
