; Interrupts off, then HLT: the CPU stops for good.
%include "mz.inc"
        cli
        hlt
        exit 1
mz_end:
