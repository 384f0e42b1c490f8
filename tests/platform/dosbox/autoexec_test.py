#!/usr/bin/env python3
"""The board's start-up lines (boot/AUTOEXEC.BAT) under a real DOS shell:
Debian's dosbox, headless. Each case is a drive of its own, the shipped
AUTOEXEC.BAT on it as it goes onto a board, a stand-in for the DPMI host
that ends at once, and small COM programs in the boot loader's place that
leave a file of their own name when they run:

- the boot loader in place: it runs, its second name is left alone;
- only the second name (a power cut between the two renames of a
  replacement): it is renamed back and runs;
- neither: nothing runs.

  autoexec_test.py --dosbox DOSBOX AUTOEXEC.BAT

Exits 0 when every case holds, 1 when one does not, 77 (skipped) when
dosbox cannot start on this machine.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP = 77


def marker_program(name):
    """A COM program that creates NAME (8.3) and ends: MOV AH,3Ch; XOR CX,CX;
    MOV DX,name; INT 21h; MOV AX,4C00h; INT 21h; name."""
    code = bytes([0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x0E, 0x01, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21])
    return code + name.encode("ascii") + b"\0"


ENDS_AT_ONCE = bytes([0xB8, 0x00, 0x4C, 0xCD, 0x21])  # MOV AX,4C00h; INT 21h

CONFIG = """[sdl]
fullscreen=false
output=surface
[dosbox]
memsize=16
[cpu]
core=normal
cycles=fixed 100000
[mixer]
nosound=true
[sblaster]
sbtype=none
[speaker]
pcspeaker=false
[dos]
keyboardlayout=none
"""


def listing(drive):
    return {e.upper(): os.path.join(drive, e) for e in os.listdir(drive)}


def run_case(dosbox, autoexec, files, timeout=60):
    """Runs the shipped start-up on a drive holding `files`; returns the
    drive's files afterwards (upper-case names to contents) or None when
    dosbox did not start."""
    work = tempfile.mkdtemp(prefix="qbx-autoexec-")
    try:
        drive = os.path.join(work, "c")
        os.makedirs(os.path.join(drive, "DPMI"))
        with open(os.path.join(drive, "DPMI", "DPMIHOST.EXE"), "wb") as f:
            f.write(ENDS_AT_ONCE)
        shutil.copyfile(autoexec, os.path.join(drive, "AUTOEXEC.BAT"))
        for name, data in files.items():
            with open(os.path.join(drive, name), "wb") as f:
                f.write(data)
        conf = os.path.join(work, "dosbox.conf")
        with open(conf, "w") as f:
            f.write(CONFIG)
            f.write("[autoexec]\n" + "\n".join(["mount c " + drive, "c:", "echo started> STARTED.TXT",
                                                "call AUTOEXEC.BAT", "exit"]) + "\n")
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        env.pop("DISPLAY", None)
        with open(os.path.join(work, "dosbox.log"), "wb") as log:
            try:
                p = subprocess.Popen([dosbox, "-conf", conf, "-exit", "-noconsole"], stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, env=env, cwd=work, start_new_session=True)
            except OSError:
                return None
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        found = listing(drive)
        if "STARTED.TXT" not in found:
            return None
        out = {}
        for name, path in found.items():
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dosbox", required=True)
    ap.add_argument("autoexec")
    args = ap.parse_args()

    new, old = marker_program("NEW.RAN"), marker_program("OLD.RAN")
    cases = [
        ("the boot loader in place", {"_QBXBOOT.EXE": new, "_QBXBOOT.OLD": old},
         {"_QBXBOOT.EXE": new, "_QBXBOOT.OLD": old}, ["NEW.RAN"], ["OLD.RAN"]),
        ("only its second name", {"_QBXBOOT.OLD": old},
         {"_QBXBOOT.EXE": old}, ["OLD.RAN"], ["_QBXBOOT.OLD", "NEW.RAN"]),
        ("neither", {}, {}, [], ["_QBXBOOT.EXE", "NEW.RAN", "OLD.RAN"]),
    ]
    failed = 0
    for what, files, want, present, absent in cases:
        got = run_case(args.dosbox, args.autoexec, files)
        if got is None:
            print(f"SKIP: dosbox did not start ({args.dosbox})")
            return SKIP
        problems = [f"{n} is not as expected" for n, data in want.items() if got.get(n) != data]
        problems += [f"{n} is missing" for n in present if n not in got]
        problems += [f"{n} is there" for n in absent if n in got]
        print(("FAIL" if problems else "ok") + f": {what}" + (": " + "; ".join(problems) if problems else ""))
        failed += bool(problems)
    print(f"{len(cases)} cases, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
