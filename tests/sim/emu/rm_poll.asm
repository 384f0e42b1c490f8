; Real mode only: IRQ 5 opened at the master PIC, then a port polled for
; ever with interrupts open, as a program waiting on a device does.
        org 0x100
        mov al, 0x11            ; vectors 08h-0Fh
        out 0x20, al
        mov al, 0x08
        out 0x21, al
        mov al, 0x04
        out 0x21, al
        mov al, 0x01
        out 0x21, al
        mov al, 0xDF            ; IRQ 5 open
        out 0x21, al
        sti
poll:   in al, 0x61
        jmp poll
