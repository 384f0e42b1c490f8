; A DPMI client: finds the host, enters 32-bit protected mode, makes a
; 32-bit code selector over its own segment and runs the body that TEST
; selects. Exit status: 1 for success, other values name the failing step.
%include "dpmi_enter.inc"
        org 0x100
        bits 16
start:
        DPMI_ENTER fail_rm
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
        ; a 32-bit client's ESP from its entry on: the high word 0
        mov eax, esp
        shr eax, 16
        jnz fail32
        ; the host's version
        mov ax, 0x0400
        int 0x31
        cmp ax, 0x005A
        jne fail32
        cmp bx, 0x0003          ; 32-bit, interrupts reflected in real mode
        jne fail32
        ; a scratch descriptor for the calls made wrongly
        xor ax, ax
        mov cx, 1
        int 0x31
        jc fail32
        mov [scratch], ax
        ; each call of the table must fail with its error code
        mov esi, wrong
        mov byte [case_no], 0x40
.next:  cmp word [esi], 0xFFFF
        je ok32
        mov ax, [esi]
        mov bx, [esi+2]
        cmp bx, 0xFFFF
        jne .bx
        mov bx, [scratch]
.bx:    cmp bx, 0xFFFE
        jne .bx2
        mov bx, [data16]
.bx2:   mov cx, [esi+4]
        cmp cx, 0xFFFE
        jne .cx
        mov cx, [data16]
.cx:    mov dx, [esi+6]
        push esi
        mov di, [esi+10]
        mov si, [esi+8]
        int 0x31
        pop esi
        jnc .bad
        cmp ax, [esi+12]
        jne .bad
        add esi, 14
        inc byte [case_no]
        jmp .next
.bad:   mov al, [case_no]       ; the status names the case
        mov ah, 0x4C
        int 0x21
scratch: dw 0
case_no: db 0
        ; AX, BX (FFFF: the scratch selector, FFFE: our data selector), CX
        ; (FFFE: our data selector), DX, SI, DI, the error code
wrong:  dw 0x0001, 0x1237, 0, 0, 0, 0, 0x8022      ; free a selector never given
        dw 0x0000, 0, 0, 0, 0, 0, 0x8021           ; no descriptors at all
        dw 0x0008, 0xFFFF, 0x0010, 0x0000, 0, 0, 0x8021  ; limit above 1 MiB, not page granular
        dw 0x0009, 0xFFFF, 0x0092, 0, 0, 0, 0x8021  ; data at privilege 0
        dw 0x0007, 0x1237, 0, 0, 0, 0, 0x8022      ; base of a selector never given
        dw 0x0205, 0x0021, 0xFFFE, 0, 0, 0, 0x8022 ; vector to a data selector
        dw 0x0202, 0x0020, 0, 0, 0, 0, 0x8021      ; exception 20h
        dw 0x0501, 0, 0, 0, 0, 0, 0x8021           ; a block of 0 bytes
        dw 0x0502, 0, 0, 0, 0x1234, 0x5678, 0x8023 ; free a handle never given
        dw 0x0601, 0x0020, 0x0000, 0, 0, 0x1000, 0x8002  ; unlock what was never locked
        dw 0x0800, 0x0000, 0x8000, 0, 0, 0x1000, 0x8021  ; map memory below 1 MiB
        dw 0x7777, 0, 0, 0, 0, 0, 0x8001           ; no such function
        dw 0xFFFF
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
%elif TEST == 9
        ; the CAN controller's registers (BAR0, 0xFEB00000) through a mapping,
        ; its memory decoding switched on first (PCI 00:11.0, command)
        mov dx, 0xCF8
        mov eax, 0x80008804
        out dx, eax
        mov dx, 0xCFC
        in ax, dx
        or ax, 2
        out dx, ax
        mov ax, 0x0800
        mov bx, 0xFEB0
        xor cx, cx
        xor si, si
        mov di, 128
        int 0x31
        jc fail32
        push bx
        push cx
        xor ax, ax
        mov cx, 1
        int 0x31
        jc fail32
        mov bx, ax
        pop dx
        pop cx
        mov ax, 0x0007
        int 0x31
        jc fail32
        mov ax, 0x0008
        xor cx, cx
        mov dx, 127
        int 0x31
        jc fail32
        mov fs, bx
        mov dword [fs:0x2C], 0x60   ; the error-warning limit
        cmp dword [fs:0x2C], 0x60
        jne fail32
        mov dword [fs:0x80], 1      ; one past the region: refused
        jmp ok32
%elif TEST == 10
        ; our own #GP handler, twice: it steps over the faulting load
        mov ax, 0x0203
        mov bl, 0x0D
        mov cx, [code32]
        mov edx, on_gp
        int 0x31
        jc fail32
        mov ax, 0x1234
        mov es, ax
        mov es, ax
        cmp byte [flag], 2
        jne fail32
        jmp ok32
on_gp:
        push ds
        push eax
        mov ax, [cs:data16]
        mov ds, ax
        inc byte [flag]
        add dword [esp + 8 + 12], 2 ; the frame's EIP: over MOV ES, AX
        pop eax
        pop ds
        retf
%elif TEST == 11
        ; IRQ 5's handler moves to a stack of its own and lets IRQ 3 in, as
        ; the firmware's entry does: the nested interrupt must leave what
        ; the outer one keeps on the host's stack alone
        mov ax, 0x0205
        mov bl, 0x0D
        mov cx, [code32]
        mov edx, on_irq5
        int 0x31
        jc fail32
        mov ax, 0x0205
        mov bl, 0x0B
        mov cx, [code32]
        mov edx, on_irq3
        int 0x31
        jc fail32
        in al, 0x21
        and al, 0xD7            ; IRQ 3 and 5
        out 0x21, al
        mov eax, 0xCAFEBABE
        mov ecx, 0x12345678
        sti
.wait:  pause
        cmp byte [flag], 0
        je .wait
        cmp eax, 0xCAFEBABE
        jne fail32
        cmp ecx, 0x12345678
        jne fail32
        cmp byte [flag3], 1
        jne fail32
        mov ax, [irq3_ss]       ; the nested one stayed on IRQ 5's own stack
        cmp ax, [data16]
        jne fail32
        jmp ok32
on_irq5:
        pushad
        push ds
        mov ax, [cs:data16]
        mov ds, ax
        mov [old_esp], esp
        mov [old_ss], ss
        mov ss, ax
        mov esp, own_stack_top
        mov al, 0x20
        out 0x20, al
        sti
.w:     pause
        cmp byte [flag3], 0
        je .w
        cli
        lss esp, [old_esp]
        mov byte [flag], 1
        pop ds
        popad
        iretd
on_irq3:
        push ds
        push eax
        mov ax, [cs:data16]
        mov ds, ax
        mov [irq3_ss], ss
        inc byte [flag3]
        mov al, 0x20
        out 0x20, al
        pop eax
        pop ds
        iretd
old_esp: dd 0
old_ss: dw 0
irq3_ss: dw 0
flag3:  db 0
        times 1024 db 0
own_stack_top:
%elif TEST == 12
        ; the host's books: a DOS block's descriptor goes with its block
        ; only, a selector that names no DOS block frees none; a region
        ; locked whole and unlocked in part; a structure beyond ES's limit
        ; refused; a mapping made and freed over and over
        mov ax, 0x0100
        mov bx, 0x0010          ; 256 bytes
        int 0x31
        jc fail32
        mov [dos_sel], dx
        mov ax, 0x0001          ; its descriptor alone
        mov bx, dx
        int 0x31
        jnc fail32
        cmp ax, 0x8022
        jne fail32
        mov ax, 0x0101          ; our data selector as a DOS block
        mov dx, [data16]
        int 0x31
        jnc fail32
        cmp ax, 0x8022
        jne fail32
        mov ax, 0x0101
        mov dx, [dos_sel]
        int 0x31
        jc fail32
        mov ax, 0x0600          ; two pages at 2 MiB locked
        mov bx, 0x0020
        xor cx, cx
        xor si, si
        mov di, 0x2000
        int 0x31
        jc fail32
        mov ax, 0x0601          ; the first of them unlocked
        mov bx, 0x0020
        xor cx, cx
        xor si, si
        mov di, 0x1000
        int 0x31
        jc fail32
        push ds                 ; a structure past our data segment's limit
        pop es
        mov ax, 0x0500
        mov edi, 0x10000 - 16
        int 0x31
        jnc fail32
        cmp ax, 0x8021
        jne fail32
        mov ebp, 1000           ; more than the linear space holds at once
.map:   mov ax, 0x0800
        mov bx, 0xFEC0          ; 1 MiB at FEC00000
        xor cx, cx
        mov si, 0x0010
        xor di, di
        int 0x31
        jc fail32
        mov ax, 0x0801
        int 0x31
        jc fail32
        dec ebp
        jnz .map
        jmp ok32
dos_sel: dw 0
%elif TEST == 13
        ; a DOS block resized: its descriptor follows the new size; a size
        ; DOS cannot give is refused with DOS's code and the largest size,
        ; and the block stays as it was
        mov ax, 0x0100
        mov bx, 0x0010          ; 256 bytes
        int 0x31
        jc fail32
        mov [blk_sel], dx
        mov ax, 0x0102
        mov bx, 0x0020          ; 512 bytes
        int 0x31
        jc fail32
        mov dx, [blk_sel]
        lsl eax, dx
        cmp eax, 0x1FF
        jne fail32
        mov ax, 0x0102
        mov bx, 0x2000          ; 128 KiB: more than DOS has
        int 0x31
        jnc fail32
        cmp ax, 0x0008
        jne fail32
        cmp bx, 0x1000
        jne fail32
        mov dx, [blk_sel]
        lsl eax, dx
        cmp eax, 0x1FF
        jne fail32
        mov ax, 0x0102          ; a selector that is no DOS block
        mov bx, 0x0010
        mov dx, [data16]
        int 0x31
        jnc fail32
        cmp ax, 0x8022
        jne fail32
        mov ax, 0x0101
        mov dx, [blk_sel]
        int 0x31
        jc fail32
        jmp ok32
blk_sel: dw 0
%elif TEST == 14
        ; the host's own tables are not the client's: a selector over the
        ; GDT takes no structure of the host's, and a store through it
        ; stops the board
        sgdt [gdtr]
        xor ax, ax
        mov cx, 1
        int 0x31
        jc fail32
        mov bx, ax
        mov ax, 0x0007
        mov dx, [gdtr+2]
        mov cx, [gdtr+4]
        int 0x31
        jc fail32
        mov ax, 0x0008
        xor cx, cx
        mov dx, 0xFFFF
        int 0x31
        jc fail32
        mov es, bx
        mov ax, 0x000B          ; our code descriptor, copied into the GDT
        mov bx, [code32]
        xor edi, edi
        int 0x31
        jnc fail32
        cmp ax, 0x8021
        jne fail32
        mov ax, 0x0300          ; a real-mode call structure in the GDT
        mov bx, 0x0021
        xor cx, cx
        mov edi, 0x0100
        int 0x31
        jnc fail32
        cmp ax, 0x8021
        jne fail32
        mov byte [es:0x0010], 1
        jmp ok32
gdtr:   dw 0, 0, 0
%elif TEST == 15
        ; a far CALL whose operand is a register, which the chip refuses
        ; with #UD: the board stops, the host process goes on
        mov edi, 0x1234
        db 0xFF, 0xDF           ; CALL FAR EDI
        jmp ok32
%elif TEST >= 16 && TEST <= 18
        ; a new selector (base 0) with limit and access rights of the test's
        xor ax, ax
        mov cx, 1
        int 0x31
        jc fail32
        mov bx, ax
        mov ax, 0x0008
        xor cx, cx
%if TEST == 18
        mov dx, 0x0FFF
%else
        mov dx, 0xFFFF
%endif
        int 0x31
        jc fail32
        mov ax, 0x0009
%if TEST == 17
        mov cx, 0x00F0          ; present, ring 3, read-only data
%elif TEST == 18
        mov cx, 0x00F6          ; present, ring 3, writable data, expand-down, 16-bit
%else
        mov cx, 0x00F2          ; present, ring 3, writable data
%endif
        int 0x31
        jc fail32
        mov es, bx
%if TEST == 16
        mov eax, [es:0xFFFC]    ; the last dword of 64 KiB
        mov eax, [es:0xFFFE]    ; a dword across the limit
%elif TEST == 17
        mov eax, [es:0]         ; read-only: reads pass
        mov byte [es:0], al
%else
        mov ax, [es:0xFFFE]     ; above the limit: inside
        mov ax, [es:0x1000]
        mov ax, [es:0x0FFF]     ; at the limit: outside
%endif
        jmp ok32
%elif TEST == 19
        ; a wait loop that changes nothing: no turn can tell one step of the
        ; clock from the next
.spin:  pause
        jmp .spin
%elif TEST == 20
        ; a wait loop that counts its turns: each one is a step of the clock
        mov ecx, 1000
.spin:  pause
        loop .spin
        jmp ok32
%elif TEST == 21 || TEST == 22
        ; Where the CPU takes an interrupt that waits at the controller. 21:
        ; IRQ 5 is requested while masked and then unmasked with interrupts
        ; on: it comes right after the unmask. 22: it is requested and
        ; unmasked with interrupts off: STI lets one more instruction run
        ; first. Exit status: the count of the loop when the handler ran
        ; (200 and up as 200), 250 when it never ran.
        mov ax, 0x0205
        mov bl, 0x0D
        mov cx, [code32]
        mov edx, handler21
        int 0x31
        jc fail32
        mov dword [seen], -1
%if TEST == 21
        in al, 0x21
        or al, 0x20
        out 0x21, al
        sti
%else
        cli
        in al, 0x21
        and al, 0xDF
        out 0x21, al
%endif
.req:   mov al, 0x0A            ; OCW3: read the request register
        out 0x20, al
        in al, 0x20
        test al, 0x20
        jz .req
        xor ecx, ecx
%if TEST == 21
        in al, 0x21
        and al, 0xDF
        out 0x21, al
%else
        sti
        inc ecx                 ; in STI's shadow
%endif
.count: inc ecx
        cmp ecx, 100000
        jb .count
        mov eax, [seen]
        cmp eax, -1
        je .never
        cmp eax, 200
        jb .exit
        mov eax, 200
        jmp .exit
.never: mov eax, 250
.exit:  mov ah, 0x4C
        int 0x21
handler21:
        push ds
        push eax
        mov ax, [cs:data16]
        mov ds, ax
        mov [seen], ecx
        mov al, 0x20
        out 0x20, al
        pop eax
        pop ds
        iretd
%elif TEST == 23
        ; flat code and data selectors run through 64 KiB of zeroed memory
        ; (ADD [EAX], AL over and over, EAX at the block: every instruction
        ; stores into the code it runs) to an exit with status 1
        mov ax, 0x0501
        mov bx, 0x0010          ; 1 MiB
        xor cx, cx
        int 0x31
        jc fail32
        shl ebx, 16
        mov bx, cx              ; its linear address
        mov [flatlin], ebx
        xor ax, ax
        mov cx, 1
        int 0x31
        jc fail32
        mov [flatsel], ax
        mov bx, ax
        mov ax, 0x0008          ; limit 4 GiB
        mov cx, 0xFFFF
        mov dx, 0xFFFF
        int 0x31
        jc fail32
        mov ax, 0x0009
        mov cx, 0xC0FA          ; 32-bit, 4 KiB granular, ring 3 code
        int 0x31
        jc fail32
        mov [flatsel+2], ax     ; the same, as flat data for DS
        xor ax, ax
        mov cx, 1
        int 0x31
        jc fail32
        mov bx, ax
        mov [flatsel+4], ax
        mov ax, 0x0008
        mov cx, 0xFFFF
        mov dx, 0xFFFF
        int 0x31
        jc fail32
        mov ax, 0x0009
        mov cx, 0xC0F2          ; 32-bit, 4 KiB granular, ring 3 data
        int 0x31
        jc fail32
        mov es, [flatsel+4]     ; 64 KiB on: the exit
        mov edi, [flatlin]
        mov dword [es:edi+0x10000], 0x4C01B866   ; mov ax, 4C01h
        mov word [es:edi+0x10004], 0x21CD        ; int 21h
        mov eax, [flatlin]
        mov ds, [flatsel+4]
        push dword [cs:flatsel]
        push eax
        retfd
flatlin: dd 0
flatsel: dd 0, 0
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
seen:   dd 0
