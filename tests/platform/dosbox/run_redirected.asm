; RUNREDIR.COM: runs a DOS program with its standard error in a file and
; writes its exit status to another, for tests under a DOS whose shell
; redirects standard output only.
;
;   RUNREDIR errfile statusfile program [arguments]
;
; The status file gets "<status> <how>" in decimal (how: 0 normal end,
; 1 Ctrl-C, 2 critical error, 3 resident), or "exec <DOS error>" when the
; program could not be started. The runner ends with the program's status.
;
; Build: nasm -f bin -o runredir.com run_redirected.asm

        bits 16
        cpu 8086
        org 0x100

start:
        mov sp, stack_top
        mov bx, (end_of_program - start + 0x100 + 15) / 16
        mov ah, 0x4A                ; give back what the child needs
        int 0x21
        cld

        mov si, 0x81                ; the command tail
        mov di, err_name
        call token
        mov di, status_name
        call token
        mov di, program_name
        call token
        cmp byte [program_name], 0
        je usage

        ; the rest of the tail is the child's
        mov di, child_tail + 1
        xor cx, cx
.tail:  lodsb
        cmp al, 13
        je .tail_end
        stosb
        inc cx
        jmp .tail
.tail_end:
        mov al, 13
        stosb
        mov [child_tail], cl

        ; standard error into the file: handle 2 becomes a copy of it
        mov dx, err_name
        xor cx, cx
        mov ah, 0x3C
        int 0x21
        jc usage
        mov bx, ax
        mov cx, 2
        mov ah, 0x46
        int 0x21
        mov ah, 0x3E
        int 0x21

        mov [param_tail + 2], cs
        mov [param_fcb1 + 2], cs
        mov [param_fcb2 + 2], cs
        mov dx, program_name
        mov bx, param_block
        mov ax, 0x4B00
        int 0x21
        ; DOS 2 loses SS:SP across EXEC; later ones keep it, restoring is harmless
        mov cx, cs
        mov ss, cx
        mov sp, stack_top
        mov ds, cx
        mov es, cx
        jc exec_failed

        mov ah, 0x4D
        int 0x21
        mov [status], al
        mov di, line
        xor ah, ah
        push ax
        mov al, [status]
        call decimal
        mov al, ' '
        stosb
        pop ax
        mov al, ah
        call decimal
        jmp write_status

exec_failed:
        mov byte [status], 255
        push ax
        mov di, line
        mov si, exec_word
.copy:  lodsb
        stosb
        cmp al, ' '
        jne .copy
        pop ax
        call decimal

write_status:
        mov ax, 0x0A0D
        stosw
        push di
        mov dx, status_name
        xor cx, cx
        mov ah, 0x3C
        int 0x21
        pop cx
        jc .done
        mov bx, ax
        sub cx, line
        mov dx, line
        mov ah, 0x40
        int 0x21
        mov ah, 0x3E
        int 0x21
.done:  mov al, [status]
        mov ah, 0x4C
        int 0x21

usage:  mov dx, usage_text
        mov cx, usage_end - usage_text
        mov bx, 2
        mov ah, 0x40
        int 0x21
        mov ax, 0x4C01
        int 0x21

; Copies the next blank-separated word at DS:SI to DI, ASCIIZ.
token:  lodsb
        cmp al, ' '
        je token
        cmp al, 9
        je token
.char:  cmp al, 13
        je .end
        cmp al, ' '
        je .end
        cmp al, 9
        je .end
        stosb
        lodsb
        jmp .char
.end:   dec si
        xor al, al
        stosb
        ret

; AL in decimal at DI.
decimal:
        xor ah, ah
        mov bl, 100
        div bl
        mov bh, ah
        test al, al
        jz .tens
        add al, '0'
        stosb
        mov al, bh
        xor ah, ah
        mov bl, 10
        div bl
        add al, '0'
        stosb
        jmp .ones
.tens:  mov al, bh
        xor ah, ah
        mov bl, 10
        div bl
        test al, al
        jz .ones
        add al, '0'
        stosb
.ones:  mov al, ah
        add al, '0'
        stosb
        ret

usage_text: db "usage: RUNREDIR errfile statusfile program [arguments]", 13, 10
usage_end:
exec_word:  db "exec "

param_block:
        dw 0                        ; the runner's environment
param_tail:
        dw child_tail, 0
param_fcb1:
        dw blank_fcb, 0
param_fcb2:
        dw blank_fcb, 0
blank_fcb:
        db 0, "           ", 0, 0, 0, 0

status:       db 0
err_name:     times 80 db 0
status_name:  times 80 db 0
program_name: times 80 db 0
child_tail:   times 130 db 0
line:         times 32 db 0
              times 256 db 0
stack_top:
end_of_program:
