; INT 3 and INTO with DOS's vectors return: the program goes on.
%include "mz.inc"
        int3
        mov al, 0x7F
        add al, 1               ; OF set
        into
        exit 8
mz_end:
