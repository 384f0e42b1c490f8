; A DPMI client: finds the host, enters 32-bit protected mode, makes a
; 32-bit code selector over its own segment and runs the body that TEST
; selects. Exit status: 1 for success, other values name the failing step.
        org 0x100
        bits 16
start:
        mov ax, 0x1687
        int 0x2F
        test ax, ax
        jnz fail_rm
        mov [entry], di
        mov [entry+2], es
        mov bx, si              ; the host's private data
        mov ah, 0x48
        int 0x21
        jc fail_rm
        mov es, ax
        mov ax, 1               ; a 32-bit client
        call far [entry]
        jc fail_rm
        ; 16-bit protected mode now: make the 32-bit code selector
        mov [data16], ds
        xor ax, ax
        mov cx, 1
        int 0x31
        jc fail16
        mov [code32], ax
        mov bx, ax
        mov ax, 0x0006          ; base of our DS
        push bx
        mov bx, ds
        int 0x31
        pop bx
        mov ax, 0x0007
        int 0x31
        jc fail16
        mov ax, 0x0008
        xor cx, cx
        mov dx, 0xFFFF
        int 0x31
        jc fail16
        mov ax, 0x0009
        mov cx, 0x40FA          ; 32-bit, present, ring 3, readable code
        int 0x31
        jc fail16
        push word [code32]
        push word pm32
        retf
fail16:
        mov ax, 0x4C20
        int 0x21
fail_rm:
        mov ax, 0x4C10
        int 0x21

        bits 32
pm32:
%if TEST == 1
        ; the host's version
        mov ax, 0x0400
        int 0x31
        cmp ax, 0x005A
        jne fail32
        ; a descriptor refused when freed twice
        xor ax, ax
        mov cx, 1
        int 0x31
        mov bx, ax
        mov ax, 1
        int 0x31
        jc fail32
        mov ax, 1
        int 0x31
        jnc fail32
        cmp ax, 0x8022
        jne fail32
        jmp ok32
%elif TEST == 2
        mov ax, 0x1234          ; a selector nobody allocated
        mov es, ax
        jmp ok32
%elif TEST == 3
        ud2
%elif TEST == 4
        mov ax, 0x0008          ; our code selector now spans 4 GiB
        mov bx, [code32]
        mov cx, 0xFFFF
        mov dx, 0xFFFF
        int 0x31
        jc fail32
        mov eax, 0x7FFF0000     ; and we jump where nothing is
        jmp eax
%elif TEST == 5
        xor ax, ax
        mov cx, 1
        int 0x31
        mov bx, ax
        mov es, ax
        mov ax, 0x0008
        xor cx, cx
        mov dx, 0x00FF
        int 0x31
        mov es, bx
        mov byte [es:0x100], 1  ; one past the limit
        jmp ok32
%elif TEST == 6
        ; IRQ 5 to our handler through 0x0205
        mov ax, 0x0205
        mov bl, 0x0D
        mov cx, [code32]
        mov edx, handler
        int 0x31
        jc fail32
        in al, 0x21
        and al, 0xDF
        out 0x21, al
        sti
.wait:  pause
        cmp byte [flag], 0
        je .wait
        mov ax, [irq_ss]
        cmp ax, [data16]
        je fail32               ; the handler ran on the host's stack
        jmp ok32
handler:
        push ds
        push eax
        mov ax, [cs:data16]     ; DS through the code selector
        mov ds, ax
        mov [irq_ss], ss
        mov byte [flag], 1
        mov al, 0x20
        out 0x20, al
        pop eax
        pop ds
        iretd
%elif TEST == 7
        ; the time-stamp counter: virtual time at 1 GHz, through #GP
        rdtsc
        mov [t0], eax
        rdtsc
        cmp eax, [t0]
        jb fail32
        rdtsc
        cmp eax, [t0]
        jb fail32
        mov ecx, 0
.spin:  pause
        inc ecx
        rdtsc
        sub eax, [t0]
        cmp eax, 1000000        ; 1 ms
        jb .spin
        cmp ecx, 10000          ; PAUSE let time run: few turns
        ja fail32
        jmp ok32
%elif TEST == 8
        ; EXEC a child that is a DPMI client itself; its end gives its
        ; descriptors back
        xor ax, ax
        mov cx, 1
        int 0x31
        mov [sel_before], ax
        mov bx, ax
        mov ax, 1
        int 0x31
        mov dword [rm_eax], 0x4B00
        mov dword [rm_edx], child
        mov dword [rm_ebx], params
        mov ax, [psp_seg]
        mov [rm_ds], ax
        mov [rm_es], ax
        mov ax, 0x0300
        mov bx, 0x0021
        xor cx, cx
        push ds
        pop es
        mov edi, rmcall
        int 0x31
        jc fail32
        test byte [rm_flags], 1
        jnz fail32
        mov ah, 0x4D            ; the child's status
        int 0x21
        cmp al, 1
        jne fail32
        xor ax, ax
        mov cx, 1
        int 0x31
        cmp ax, [sel_before]
        jne fail32
        jmp ok32
child:  db "CHILD.EXE", 0
params: times 14 db 0
rmcall:
rm_edi: dd 0
rm_esi: dd 0
rm_ebp: dd 0
        dd 0
rm_ebx: dd 0
rm_edx: dd 0
rm_ecx: dd 0
rm_eax: dd 0
rm_flags: dw 0
rm_es:  dw 0
rm_ds:  dw 0
        dw 0, 0, 0, 0, 0, 0
sel_before: dw 0
psp_seg: dw 0x1000
%endif
ok32:
        mov ax, 0x4C01
        int 0x21
fail32:
        mov ax, 0x4C30
        int 0x21

entry:  dd 0
data16: dw 0
code32: dw 0
irq_ss: dw 0
flag:   db 0
t0:     dd 0
