#!/usr/bin/env python3
"""Checks that what the firmware locks for interrupt time is locked whole.

Code: the firmware locks an interrupt-time routine X from its entry up to
the empty marker routine X_end defined behind it. That measure is right only
when the linked program has X whole and first: X_end after the last byte of
X, no farther than one routine can be long, and no piece of X elsewhere (a
split-off cold part X.cold or a clone X.constprop.0 that callers run instead
of X). With --objdump, a locked routine must also not jump through a table
of addresses in memory: such a table lies in the read-only data, which
nothing locks.

Data (--probe): the variables named with --data, and every static variable
of a locked routine, must lie inside regions the program has locked through
the DPMI host whenever an interrupt enters its handlers. The probe runs the
program on the emulated board and looks at each such interrupt.

Reads the symbol table with nm; lists every fault.

usage: check_lock_extents.py NM PROGRAM [--require NAME,...] [--objdump OBJDUMP]
           [--probe PROBE --program EXE [--probe-option OPTION ...] [--data NAME,...]]
"""
import argparse
import re
import subprocess
import sys

CODE_LENGTH_MAX = 0x10000  # DPMI_CODE_LENGTH_MAX of lib/io.h
ANONYMOUS = "(anonymous namespace)::"


def plain_name(name):
    """A C++ name without namespaces and parameters: the name the markers use."""
    return name.replace(ANONYMOUS, "").split("(")[0].split("::")[-1]


def symbols(nm, program):
    """Code symbols by plain name: name -> (address, size); the names of split
    parts and clones; and the data symbols as (address, size, full name)."""
    out = subprocess.run([nm, "--defined-only", "-S", "-C", program], check=True, capture_output=True,
                         text=True).stdout
    code, pieces, data = {}, {}, []
    for line in out.splitlines():
        f = line.split(maxsplit=3)
        if len(f) == 4 and len(f[2]) == 1:
            address, size, kind, name = int(f[0], 16), int(f[1], 16), f[2], f[3]
        elif len(f) >= 3 and len(f[1]) == 1:
            address, size, kind, name = int(f[0], 16), 0, f[1], " ".join(f[2:])
        else:
            continue
        if kind in "bBdDrR":
            data.append((address, size, name))
            continue
        if kind not in "tTW":
            continue
        plain = plain_name(name)
        if "[clone" in name or "." in plain:
            pieces.setdefault(plain.split(".")[0], []).append(name)
        else:
            code.setdefault(plain, (address, size))
    return code, pieces, data


def locked_routines(code, pieces):
    """The routines with a marker: name -> (start, end), and the faults of the measure."""
    faults, routines = [], {}
    for marker, (end, _) in sorted(code.items()):
        routine = marker[:-4]
        if not marker.endswith("_end") or routine not in code:
            continue
        start, size = code[routine]
        routines[routine] = (start, end)
        if end <= start:
            faults.append(f"{routine}: its marker lies before it (0x{end:x} <= 0x{start:x})")
        elif end - start > CODE_LENGTH_MAX:
            faults.append(f"{routine}: its marker lies 0x{end - start:x} bytes away")
        elif start + size > end:
            faults.append(f"{routine}: its marker lies inside it (0x{size:x} bytes long, marker at +0x{end - start:x})")
        for piece in pieces.get(routine, []):
            faults.append(f"{routine}: a piece of it lies elsewhere ({piece})")
    return routines, faults


JUMP_TABLE = re.compile(r"\bjmp\w*\s+\*(?:%\w+:)?0x([0-9a-f]+)\(")


def jump_table_faults(objdump, program, routines):
    """Locked routines that jump through a table of addresses in memory."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", program], check=True, capture_output=True,
                         text=True).stdout
    spans = sorted((start, end, name) for name, (start, end) in routines.items() if end > start)
    faults, seen = [], set()
    for line in out.splitlines():
        m = re.match(r"\s+([0-9a-f]+):\s+(.*)", line)
        if not m:
            continue
        at, text = int(m.group(1), 16), m.group(2)
        table = JUMP_TABLE.search(text)
        if not table:
            continue
        for start, end, name in spans:
            if start <= at < end and name not in seen:
                seen.add(name)
                faults.append(f"{name}: jumps through a table at 0x{table.group(1)}, which nothing locks")
    return faults


def watched_data(data, routines, names):
    """What must be locked: the named variables and the static variables of
    locked routines, as OFFSET:SIZE:NAME; and the names not found."""
    watched, found = [], set()
    for address, size, name in data:
        bare = name.replace(ANONYMOUS, "")
        owner = bare.split("(")[0] if "::" in bare and "(" in bare.split("::")[0] else None
        is_local_static = owner is not None and owner in routines and not bare.startswith("guard variable")
        plain = bare.split("::")[-1]
        if plain in names and "(" not in bare:
            found.add(plain)
            watched.append(f"{address:x}:{max(size, 1)}:{name}")
        elif is_local_static:
            # Checked while its routine is locked: a driver the program never
            # starts locks nothing of its own.
            start, end = routines[owner]
            watched.append(f"{address:x}:{max(size, 1)}@{start:x}+{end - start}:{name}")
    return watched, [n for n in names if n not in found]


def main(argv):
    p = argparse.ArgumentParser(description="Checks what a program locks for interrupt time.")
    p.add_argument("nm")
    p.add_argument("program")
    p.add_argument("--require", default="")
    p.add_argument("--objdump")
    p.add_argument("--probe")
    p.add_argument("--program", dest="exe")
    p.add_argument("--probe-option", action="append", default=[])
    p.add_argument("--data", default="")
    a = p.parse_args(argv[1:])
    required = [n for n in a.require.split(",") if n]
    names = [n for n in a.data.split(",") if n]

    code, pieces, data = symbols(a.nm, a.program)
    routines, faults = locked_routines(code, pieces)
    for name in required:
        if name not in routines:
            faults.append(f"{name}: no routine with a marker of that name in {a.program}")
    if a.objdump:
        faults += jump_table_faults(a.objdump, a.program, routines)

    probe_lines = []
    if a.probe:
        if not a.exe:
            p.error("--probe needs --program")
        watched, missing = watched_data(data, routines, names)
        faults += [f"{n}: no variable of that name in {a.program}" for n in missing]
        run = subprocess.run([a.probe, a.exe, *a.probe_option, *watched], capture_output=True, text=True)
        probe_lines = [l for l in run.stdout.splitlines() if l]
        if run.returncode not in (0, 1):
            faults.append(f"the probe failed ({run.returncode}): {run.stderr.strip()}")
        elif run.returncode == 1:
            faults += [l for l in probe_lines if " is not locked " in l or "nothing was checked" in l]
            if not any(" is not locked " in l or "nothing was checked" in l for l in probe_lines):
                faults.append("the probe reported a fault: " + " / ".join(probe_lines))

    for f in faults:
        print(f"{a.program}: {f}")
    for l in probe_lines:
        if " is not locked " not in l:
            print(l)
    print(f"{a.program}: {len(routines)} locked routines measured, {len(faults)} faults")
    return 1 if faults or not routines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
