; A far return to an offset past the code segment's limit: the CPU refuses
; to fetch there (#GP) instead of running what lies beyond.
%include "dpmi32.inc"
pm32:   movzx eax, word [code32]
        push eax
        push dword 0x10000      ; the limit is FFFFh
        retf
mz_end:
