; The real-mode stub of every DOS program of this project: the MZ program
; that DOS loads. It finds the 32-bit image that follows it in its own file
; (layout in platform/dos/image_format.h), checks it, enters protected mode
; as a 32-bit DPMI client, loads the image into one DPMI memory block and
; jumps to its entry with the selectors the image expects.
;
; Real mode, before the switch: plain DOS (INT 21h) and the DPMI host's
; detection (INT 2Fh 1687h). The whole image is checked here, CRC included,
; so that a damaged file is reported as damaged even where no host is loaded.
; Protected mode, after the switch: INT 31h only; DOS is reached through
; 0x0300 (simulate a real-mode interrupt) with a buffer in this program's
; own segment; INT 21h 4Ch is the client's way out.
;
; Every failure prints one line "<step>: <what is wrong>" on standard error
; and ends the program with its own status (stub_status.h).
;
; Build: nasm -f bin -o stub.exe stub.asm

        bits 16
        cpu 386

%include "image_format.inc"

; Exit statuses: the same values as stub_status.h.
ST_NO_DPMI      equ 240
ST_LOADER_CUT   equ 241
ST_DOS_VERSION  equ 242
ST_OWN_FILE     equ 243
ST_READ_ERROR   equ 244
ST_BAD_MZ       equ 245
ST_BAD_HEADER   equ 246
ST_TRUNCATED    equ 247
ST_CRC          equ 248
ST_NOT_32BIT    equ 249
ST_DOS_MEMORY   equ 250
ST_ENTER_PM     equ 251
ST_DPMI_MEMORY  equ 252
ST_DESCRIPTORS  equ 253

HEADER_PARAS    equ 2               ; the MZ header: 32 bytes, no relocations
CHUNK           equ 0x2000          ; bytes read from the file at a time
STACK_BYTES     equ 0x400
PAGE            equ 0x1000
ENV_MAX         equ 0x8000          ; DOS keeps an environment below 32 KB

; A dword at the very end of the stub. DOS loads a file that ends early
; without complaint and leaves the rest of the load module as the memory
; was, so the first thing the stub does is look for it. (Memory left over
; from an earlier run of the same file may hold it too: the file's length
; is checked against the MZ header as soon as the file is open.)
SIGNATURE       equ 'QbxS'

; ------------------------------------------------------------- MZ header --
        section mz start=0
        db 'MZ'
        dw STUB_FILE_SIZE % 512             ; e_cblp: bytes in the last page
        dw (STUB_FILE_SIZE + 511) / 512     ; e_cp: pages, the last one partial
        dw 0                                ; e_crlc: no relocations
        dw HEADER_PARAS                     ; e_cparhdr
        dw BSS_PARAS                        ; e_minalloc: BSS and stack
        dw BSS_PARAS                        ; e_maxalloc: nothing more
        dw 0                                ; e_ss: the stub's own segment
        dw stack_top                        ; e_sp
        dw 0                                ; e_csum
        dw entry                            ; e_ip
        dw 0                                ; e_cs
        dw 0x1C                             ; e_lfarlc
        dw 0                                ; e_ovno
        times HEADER_PARAS * 16 - ($ - $$) db 0

; ------------------------------------------------------------ load module --
; CS = DS = SS = the load segment throughout real mode; offsets start at 0.
        section text follows=mz vstart=0
text_start:

; A message: its length, then the text with CR LF.
%macro message 2
%1:     db %%end - %%text
%%text: db %2, 13, 10
%%end:
%endmacro

; Report a failure and end: status, message.
%macro fail 2
        mov si, %2
        mov al, %1
        jmp fail_exit
%endmacro

entry:
        ; DOS: DS = ES = PSP, CS = the load segment. Nothing is trusted
        ; before the signature at the end of the stub is seen; the check and
        ; its refusal come first and are short, so that a file cut anywhere
        ; behind them is refused with its line.
        cmp dword [cs:stub_signature], SIGNATURE
        je start
        push cs
        pop ds
        mov dx, msg_cut_text
        mov cx, msg_cut_end - msg_cut_text
        mov bx, 2
        mov ah, 0x40
        int 0x21
        mov ax, 0x4C00 | ST_LOADER_CUT
        int 0x21
msg_cut_text:
        db "loader: the file is cut short inside the loader", 13, 10
msg_cut_end:

start:
        mov bx, es                  ; the PSP
        push cs
        pop ds
        push cs
        pop es
        cld
        mov di, bss_start           ; DOS leaves the BSS as it found it
        mov cx, buffer - bss_start
        xor ax, ax
        rep stosb
        mov [psp_segment], bx
        mov [stub_segment], cs
        mov es, bx

        ; Keep only the PSP, the stub and its BSS: the host's private data
        ; and the program's own DOS memory come from what is left.
        mov bx, STUB_PARAS
        mov ah, 0x4A
        int 0x21
        jnc .shrunk
        fail ST_DOS_MEMORY, msg_shrink
.shrunk:
        call make_crc_table
        call open_own_file
        call read_mz_header
        call read_image_header
        call check_image_crc
        call find_dpmi_host
        call enter_protected_mode
        ; --- protected mode from here on ---
        call allocate_block
        call make_selectors
        call load_image
        jmp hand_over

; ---------------------------------------------------------------- failure --
; SI = message, AL = status. Works in both modes: in protected mode DOS is
; reached through 0x0300 with the text in this segment.
fail_exit:
        mov [exit_status], al
        movzx cx, byte [si]
        lea dx, [si + 1]
        mov bx, 2
        mov ah, 0x40
        call dos
        mov al, [exit_status]
        mov ah, 0x4C
        int 0x21                    ; from protected mode too: the host ends the client

; ------------------------------------------------------------ DOS access --
; INT 21h with AX, BX, CX, DX as given and DS = this segment; results in AX
; (and DX), CF as DOS left it.
dos:
        cmp byte [in_protected_mode], 0
        jne .pm
        int 0x21
        ret
.pm:    push es
        push edi
        push ds
        pop es
        push ax
        push cx
        mov edi, rm_call
        mov cx, RM_SIZE
        xor al, al
        rep stosb
        pop cx
        pop ax
        mov edi, rm_call
        mov [rm_call + RM_EAX], ax
        mov [rm_call + RM_EBX], bx
        mov [rm_call + RM_ECX], cx
        mov [rm_call + RM_EDX], dx
        mov word [rm_call + RM_FLAGS], 0x0202
        mov ax, [stub_segment]
        mov [rm_call + RM_DS], ax
        mov [rm_call + RM_ES], ax
        ; FS, GS 0; SS:SP 0: the host supplies a stack
        push bx
        push cx
        mov bx, 0x0021              ; BL = interrupt, BH = 0
        xor cx, cx                  ; no words to copy
        mov ax, 0x0300
        int 0x31
        pop cx
        pop bx
        jc .refused
        mov ax, [rm_call + RM_EAX]
        mov dx, [rm_call + RM_EDX]
        bt word [rm_call + RM_FLAGS], 0   ; DOS's carry
        jmp .out
.refused:
        stc
.out:   pop edi
        pop es
        ret

; Offsets in the 50-byte real-mode call structure of 0x0300.
RM_EDI   equ 0x00
RM_ESI   equ 0x04
RM_EBP   equ 0x08
RM_EBX   equ 0x10
RM_EDX   equ 0x14
RM_ECX   equ 0x18
RM_EAX   equ 0x1C
RM_FLAGS equ 0x20
RM_ES    equ 0x22
RM_DS    equ 0x24
RM_FS    equ 0x26
RM_GS    equ 0x28
RM_IP    equ 0x2A
RM_CS    equ 0x2C
RM_SP    equ 0x2E
RM_SS    equ 0x30
RM_SIZE  equ 0x32

; Seek the file to the absolute offset EDX.
seek:
        mov cx, dx
        shr edx, 16
        xchg cx, dx                 ; CX:DX = offset
        mov bx, [file_handle]
        mov ax, 0x4200
        call dos
        jc .bad
        ret
.bad:   fail ST_READ_ERROR, msg_read_error

; Read CX bytes into the buffer; CF clear and AX = bytes read, or a failure.
read_chunk:
        mov bx, [file_handle]
        mov dx, buffer
        mov ah, 0x3F
        call dos
        jc .bad
        ret
.bad:   fail ST_READ_ERROR, msg_read_error

; ------------------------------------------------------------- own file --
; DOS 3 and later put the program's full name behind the environment's
; strings: "...\0\0", a word count, then the name (ASCIIZ).
open_own_file:
        mov ah, 0x30
        int 0x21
        cmp al, 3
        jae .version_ok
        fail ST_DOS_VERSION, msg_dos_version
.version_ok:
        mov es, [psp_segment]
        mov ax, [es:0x2C]
        test ax, ax
        jz .no_name
        mov [env_segment], ax
        mov es, ax
        xor di, di
.scan:  cmp di, ENV_MAX - 4
        jae .no_name
        cmp word [es:di], 0
        je .found
        inc di
        jmp .scan
.found: cmp word [es:di + 2], 1     ; strings that follow: at least the name
        jb .no_name
        lea dx, [di + 4]
        cmp byte [es:di + 4], 0
        je .no_name
        push ds
        mov ds, [env_segment]
        mov ax, 0x3D40              ; read only, others may read and write
        int 0x21
        pop ds
        jc .no_open
        mov [file_handle], ax
        ret
.no_name:
        fail ST_OWN_FILE, msg_no_name
.no_open:
        fail ST_OWN_FILE, msg_no_open

; ------------------------------------------------------------- MZ header --
; stub_end, where the image starts, from the file's own MZ header; and the
; file's length, which must take in at least the stub.
read_mz_header:
        push ds
        pop es
        mov bx, [file_handle]
        mov ax, 0x4202              ; length: seek to the end
        xor cx, cx
        xor dx, dx
        call dos
        jc .read_error
        mov [file_size], ax
        mov [file_size + 2], dx
        xor edx, edx
        call seek
        mov cx, 28
        call read_chunk
        cmp ax, 28
        jne .bad
        cmp word [buffer], 'MZ'
        jne .bad
        movzx eax, word [buffer + 4]        ; e_cp
        movzx ecx, word [buffer + 2]        ; e_cblp
        cmp ecx, 511
        ja .bad
        shl eax, 9
        jecxz .whole
        sub eax, 512
        add eax, ecx
.whole: cmp eax, STUB_FILE_SIZE             ; the stub as assembled, at least
        jb .bad
        mov [stub_end], eax
        cmp eax, [file_size]
        ja .cut
        ret
.read_error:
        fail ST_READ_ERROR, msg_read_error
.bad:   fail ST_BAD_MZ, msg_bad_mz
.cut:   fail ST_LOADER_CUT, msg_cut

; ---------------------------------------------------------- image header --
read_image_header:
        mov eax, [file_size]
        sub eax, [stub_end]
        jnz .something
        fail ST_TRUNCATED, msg_no_image
.something:
        cmp eax, QBX_IMAGE_HEADER_SIZE
        jae .whole_header
        fail ST_TRUNCATED, msg_header_cut
.whole_header:
        mov edx, [stub_end]
        call seek
        mov cx, QBX_IMAGE_HEADER_SIZE
        call read_chunk
        cmp ax, QBX_IMAGE_HEADER_SIZE
        je .read
        fail ST_TRUNCATED, msg_header_cut
.read:  mov si, buffer
        mov di, image_header
        mov cx, QBX_IMAGE_HEADER_SIZE / 2
        push ds
        pop es
        rep movsw

        cmp dword [image_header + IMG_MAGIC], 'QBXI'
        jne .bad_magic
        cmp dword [image_header + IMG_MAGIC + 4], 'MAGE'
        jne .bad_magic
        cmp dword [image_header + IMG_HEADER_SIZE], QBX_IMAGE_HEADER_SIZE
        jne .bad_layout
        cmp dword [image_header + IMG_VERSION], QBX_IMAGE_VERSION
        jne .bad_version
        mov eax, [image_header + IMG_LOAD_SIZE]
        cmp eax, QBX_IMAGE_HEADER_SIZE
        jb .bad_sizes
        mov ecx, [image_header + IMG_ENTRY]
        cmp ecx, QBX_IMAGE_HEADER_SIZE
        jb .bad_sizes
        cmp ecx, eax
        jae .bad_sizes
        ; block = load + bss + stack, rounded up to a page, without wrapping
        add eax, [image_header + IMG_BSS_SIZE]
        jc .bad_sizes
        add eax, [image_header + IMG_STACK_SIZE]
        jc .bad_sizes
        add eax, PAGE - 1
        jc .bad_sizes
        and eax, ~(PAGE - 1)
        mov [block_size], eax
        ; the file must hold all of load_size
        mov eax, [file_size]
        sub eax, [stub_end]
        cmp eax, [image_header + IMG_LOAD_SIZE]
        jb .cut
        ret
.bad_magic:
        fail ST_BAD_HEADER, msg_bad_magic
.bad_layout:
        fail ST_BAD_HEADER, msg_bad_layout
.bad_version:
        fail ST_BAD_HEADER, msg_bad_version
.bad_sizes:
        fail ST_BAD_HEADER, msg_bad_sizes
.cut:   fail ST_TRUNCATED, msg_image_cut

; ------------------------------------------------------------------ CRC --
; CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), as zlib's.
make_crc_table:
        xor ebx, ebx
.entry: mov eax, ebx
        mov cx, 8
.bit:   shr eax, 1
        jnc .next
        xor eax, 0xEDB88320
.next:  loop .bit
        mov [crc_table + ebx * 4], eax
        inc bx
        cmp bx, 256
        jb .entry
        ret

; EAX = running CRC (inverted form), ES:ESI = bytes, ECX = count (> 0).
; 32-bit addressing, so that ESI may run past 64 KB in protected mode.
crc_update:
        push ebx
        xor ebx, ebx
.byte:  mov bl, al
        xor bl, [es:esi]
        shr eax, 8
        xor eax, [crc_table + ebx * 4]
        inc esi
        dec ecx
        jnz .byte
        pop ebx
        ret

; The whole image from the file, chunk by chunk, with the CRC field read
; as 0: done before any host is looked for.
check_image_crc:
        mov edx, [stub_end]
        call seek
        mov dword [crc], 0xFFFFFFFF
        mov dword [done], 0
.chunk: mov ecx, [image_header + IMG_LOAD_SIZE]
        sub ecx, [done]
        jz .compare
        cmp ecx, CHUNK
        jbe .size
        mov ecx, CHUNK
.size:  mov [chunk], cx
        call read_chunk
        cmp ax, [chunk]
        je .got
        fail ST_TRUNCATED, msg_image_cut
.got:   cmp dword [done], 0
        jne .sum
        mov dword [buffer + IMG_CRC32], 0
.sum:   push ds
        pop es
        movzx esi, word [chunk]
        mov ecx, esi
        mov esi, buffer
        mov eax, [crc]
        call crc_update
        mov [crc], eax
        movzx eax, word [chunk]
        add [done], eax
        jmp .chunk
.compare:
        mov eax, [crc]
        not eax
        cmp eax, [image_header + IMG_CRC32]
        jne .mismatch
        ret
.mismatch:
        fail ST_CRC, msg_crc

; ------------------------------------------------------------- DPMI host --
find_dpmi_host:
        mov ax, 0x1687
        int 0x2F
        test ax, ax
        jz .found
        fail ST_NO_DPMI, msg_no_dpmi
.found: test bx, 1                  ; 32-bit programs supported
        jnz .wide
        fail ST_NOT_32BIT, msg_not_32bit
.wide:  mov [dpmi_flags], bx
        mov [dpmi_version], dx
        mov [dpmi_entry], di
        mov [dpmi_entry + 2], es
        mov [host_paras], si
        ret

; The host's private data (SI paragraphs of conventional memory), then the
; switch through the host's far entry: AX = 1 asks for a 32-bit client.
enter_protected_mode:
        xor ax, ax
        mov bx, [host_paras]
        test bx, bx
        jz .switch
        mov ah, 0x48
        int 0x21
        jnc .switch
        fail ST_DOS_MEMORY, msg_host_memory
.switch:
        mov es, ax
        mov ax, 1
        call far [dpmi_entry]
        jnc .in
        fail ST_ENTER_PM, msg_enter_pm
.in:    ; CS, DS, SS: selectors for the same real-mode segments; ES: the
        ; PSP, whose environment word the host has made a selector.
        mov byte [in_protected_mode], 1
        mov [psp_selector], es
        mov ax, [es:0x2C]
        mov [env_selector], ax
        mov ax, cs
        and ax, 3                   ; the client's privilege level
        shl al, 5
        mov [dpl_bits], al
        ret

; ------------------------------------------------------------ the block --
allocate_block:
        mov ebx, [block_size]
        mov cx, bx
        shr ebx, 16                 ; BX:CX = size
        mov ax, 0x0501
        int 0x31
        jnc .got
        fail ST_DPMI_MEMORY, msg_dpmi_memory
.got:   mov [block_linear], cx
        mov [block_linear + 2], bx
        mov [block_handle], di
        mov [block_handle + 2], si
        ret

; Code: base = the block, limit = its size - 1; data: the same base, limit
; 4 GB, so that any linear address is reached as linear - base. Rights at
; the client's own privilege level.
make_selectors:
        mov ax, 0x0000
        mov cx, 2
        int 0x31
        jc .none
        mov [code_selector], ax
        mov ax, 0x0003
        int 0x31
        add ax, [code_selector]
        mov [data_selector], ax

        mov bx, [code_selector]
        mov edx, [block_size]
        dec edx
        call set_limit
        mov cl, 0x9A                ; present, code, execute/read
        mov ch, 0x40                ; 32-bit
        cmp dword [block_size], 0x100000
        jbe .code_bytes
        or ch, 0x80                 ; page granular beyond 1 MB
.code_bytes:
        call set_base_rights

        mov bx, [data_selector]
        mov edx, 0xFFFFFFFF
        call set_limit
        mov cl, 0x92                ; present, data, read/write
        mov ch, 0xC0                ; page granular, 32-bit (big)
        call set_base_rights

        mov ax, 0x000A              ; the interrupt-time alias of DS
        mov bx, [data_selector]
        int 0x31
        jc .none
        mov [ds_alias], ax
        ret
.none:  fail ST_DESCRIPTORS, msg_descriptors

; BX = selector, EDX = limit.
set_limit:
        mov cx, dx
        shr edx, 16
        xchg cx, dx                 ; CX:DX = limit
        mov ax, 0x0008
        int 0x31
        jc make_selectors.none
        ret

; BX = selector, CL = access byte without DPL, CH = extended rights.
set_base_rights:
        push cx
        mov cx, [block_linear + 2]
        mov dx, [block_linear]      ; CX:DX = base
        mov ax, 0x0007
        int 0x31
        pop cx
        jc make_selectors.none
        or cl, [dpl_bits]
        mov ax, 0x0009
        int 0x31
        jc make_selectors.none
        ret

; ------------------------------------------------------------ the image --
; The file once more, through the buffer in this segment into the block;
; then the CRC of what is in memory, which is what will run.
load_image:
        mov edx, [stub_end]
        call seek
        mov dword [done], 0
.chunk: mov ecx, [image_header + IMG_LOAD_SIZE]
        sub ecx, [done]
        jz .loaded
        cmp ecx, CHUNK
        jbe .size
        mov ecx, CHUNK
.size:  mov [chunk], cx
        call read_chunk
        cmp ax, [chunk]
        je .got
        fail ST_TRUNCATED, msg_image_cut
.got:   mov es, [data_selector]
        mov esi, buffer
        mov edi, [done]
        movzx ecx, word [chunk]
        a32 rep movsb
        movzx eax, word [chunk]
        add [done], eax
        jmp .chunk
.loaded:
        mov bx, [file_handle]
        mov ah, 0x3E
        call dos

        mov es, [data_selector]
        mov eax, [es:IMG_CRC32]
        mov [crc], eax
        mov dword [es:IMG_CRC32], 0
        mov eax, 0xFFFFFFFF
        xor esi, esi
        mov ecx, [image_header + IMG_LOAD_SIZE]
        call crc_update
        not eax
        mov ecx, [crc]
        mov [es:IMG_CRC32], ecx
        cmp eax, [image_header + IMG_CRC32]
        jne .mismatch
        cmp ecx, eax                ; the header in memory is the one checked
        jne .mismatch
        ret
.mismatch:
        fail ST_CRC, msg_crc

; ------------------------------------------------------------- hand-over --
hand_over:
        mov es, [data_selector]
        mov ax, [psp_selector]
        mov [es:IMG_PSP_SELECTOR], ax
        mov ax, [env_selector]
        mov [es:IMG_ENV_SELECTOR], ax
        mov ax, [psp_segment]
        mov [es:IMG_PSP_SEGMENT], ax
        mov ax, [code_selector]
        mov [es:IMG_CODE_SELECTOR], ax
        mov ax, [data_selector]
        mov [es:IMG_DATA_SELECTOR], ax
        mov ax, [ds_alias]
        mov [es:IMG_DS_ALIAS], ax
        mov eax, [block_linear]
        mov [es:IMG_BLOCK_LINEAR], eax
        mov eax, [block_handle]
        mov [es:IMG_BLOCK_HANDLE], eax
        mov eax, [block_size]
        mov [es:IMG_BLOCK_SIZE], eax
        mov ax, [dpmi_version]
        mov [es:IMG_DPMI_VERSION], ax
        mov ax, [dpmi_flags]
        mov [es:IMG_DPMI_FLAGS], ax

        ; SS:ESP at the top of the block, the far return address of the
        ; entry on it, then DS and ES; nothing of this segment is reached
        ; after DS changes.
        movzx ebx, word [code_selector]
        mov ecx, [image_header + IMG_ENTRY]
        mov edx, [block_size]
        and edx, ~15
        mov ax, [data_selector]
        mov ss, ax
        mov esp, edx
        push ebx
        push ecx
        mov ds, ax
        mov es, ax
        xor ax, ax
        mov fs, ax
        mov gs, ax
        cld
        sti
        o32 retf

; ------------------------------------------------------------- messages --
        message msg_cut,         "loader: the file is cut short inside the loader"
        message msg_shrink,      "DOS memory: cannot shrink the program's memory block"
        message msg_dos_version, "DOS: DOS 3.0 or later is needed"
        message msg_no_name,     "own file: DOS does not say the program's file name"
        message msg_no_open,     "own file: cannot open the program's file"
        message msg_read_error,  "own file: read error"
        message msg_bad_mz,      "MZ header: not the header of this loader"
        message msg_no_image,    "image: missing, nothing follows the loader"
        message msg_header_cut,  "image header: truncated"
        message msg_bad_magic,   "image header: bad image header (not a QBXIMAGE)"
        message msg_bad_layout,  "image header: bad image header (wrong header size)"
        message msg_bad_version, "image header: bad image header (unknown version)"
        message msg_bad_sizes,   "image header: bad image header (sizes or entry out of range)"
        message msg_image_cut,   "image: image truncated"
        message msg_crc,         "image: CRC mismatch, the file is damaged"
        message msg_no_dpmi,     "DPMI: no DPMI host found; a DPMI 0.9 host must be loaded first"
        message msg_not_32bit,   "DPMI: the host does not run 32-bit programs"
        message msg_host_memory, "DOS memory: not enough memory for the DPMI host's data"
        message msg_enter_pm,    "DPMI: the host refused the switch to protected mode"
        message msg_dpmi_memory, "DPMI memory: not enough DPMI memory for the image"
        message msg_descriptors, "DPMI descriptors: no descriptors"

        align 4
stub_signature:
        dd SIGNATURE
text_end:

STUB_FILE_SIZE  equ HEADER_PARAS * 16 + (text_end - text_start)

; ------------------------------------------------------------------ BSS --
; Memory DOS adds behind the load module (e_minalloc); not in the file.
        absolute text_end
        alignb 4
bss_start:
crc_table:          resd 256
image_header:       resb QBX_IMAGE_HEADER_SIZE
rm_call:            resb RM_SIZE
        alignb 4
file_size:          resd 1
stub_end:           resd 1
block_size:         resd 1
block_linear:       resd 1
block_handle:       resd 1
crc:                resd 1
done:               resd 1
dpmi_entry:         resd 1
chunk:              resw 1
file_handle:        resw 1
psp_segment:        resw 1
stub_segment:       resw 1
env_segment:        resw 1
host_paras:         resw 1
dpmi_flags:         resw 1
dpmi_version:       resw 1
psp_selector:       resw 1
env_selector:       resw 1
code_selector:      resw 1
data_selector:      resw 1
ds_alias:           resw 1
in_protected_mode:  resb 1
dpl_bits:           resb 1
exit_status:        resb 1
        alignb 16
buffer:             resb CHUNK
stack:              resb STACK_BYTES
stack_top:
bss_end:

BSS_PARAS   equ (bss_end - text_end + 15) / 16
STUB_PARAS  equ 0x10 + (bss_end - text_start + 15) / 16     ; PSP included
