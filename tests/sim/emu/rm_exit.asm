; Real mode only: a character through DOS, then exit with status 7.
        org 0x100
        mov ah, 0x02
        mov dl, 'A'
        int 0x21
        mov ax, 0x4C07
        int 0x21
        hlt
