#!/usr/bin/env python3
"""Checks that every routine locked for interrupt time is measured whole.

The firmware locks an interrupt-time routine X from its entry up to the
empty marker routine X_end defined behind it. That measure is right only
when the linked program has X whole and first: X_end after the last byte of
X, no farther than one routine can be long, and no piece of X elsewhere (a
split-off cold part X.cold or a clone X.constprop.0 that callers run instead
of X). Reads the symbol table with nm; lists every routine that breaks it.

usage: check_lock_extents.py NM PROGRAM [--require NAME,...]
"""
import subprocess
import sys

CODE_LENGTH_MAX = 0x10000  # DPMI_CODE_LENGTH_MAX of lib/io.h


def symbols(nm, program):
    """Code symbols by plain name (C++ names without their parameters):
    name -> (address, size), and the names of split parts and clones."""
    out = subprocess.run([nm, "--defined-only", "-S", "-C", program], check=True, capture_output=True,
                         text=True).stdout
    code, pieces = {}, {}
    for line in out.splitlines():
        f = line.split(maxsplit=3)
        if len(f) == 4 and len(f[2]) == 1 and f[2] in "tTW":
            address, size, name = int(f[0], 16), int(f[1], 16), f[3]
        elif len(f) >= 3 and len(f[1]) == 1 and f[1] in "tTW":
            address, size, name = int(f[0], 16), 0, " ".join(f[2:])
        else:
            continue
        plain = name.replace("(anonymous namespace)::", "").split("(")[0].split("::")[-1]
        if "[clone" in name or "." in plain:
            pieces.setdefault(plain.split(".")[0], []).append(name)
        else:
            code.setdefault(plain, (address, size))
    return code, pieces


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    nm, program = argv[1], argv[2]
    required = []
    if len(argv) >= 5 and argv[3] == "--require":
        required = [n for n in argv[4].split(",") if n]
    code, pieces = symbols(nm, program)

    faults, measured = [], []
    for marker, (end, _) in sorted(code.items()):
        routine = marker[:-4]
        if not marker.endswith("_end") or routine not in code:
            continue
        start, size = code[routine]
        measured.append(routine)
        if end <= start:
            faults.append(f"{routine}: its marker lies before it (0x{end:x} <= 0x{start:x})")
        elif end - start > CODE_LENGTH_MAX:
            faults.append(f"{routine}: its marker lies 0x{end - start:x} bytes away")
        elif start + size > end:
            faults.append(f"{routine}: its marker lies inside it (0x{size:x} bytes long, marker at +0x{end - start:x})")
        for piece in pieces.get(routine, []):
            faults.append(f"{routine}: a piece of it lies elsewhere ({piece})")
    for name in required:
        if name not in measured:
            faults.append(f"{name}: no routine with a marker of that name in {program}")

    for f in faults:
        print(f"{program}: {f}")
    print(f"{program}: {len(measured)} locked routines measured, {len(faults)} faults")
    return 1 if faults or not measured else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
