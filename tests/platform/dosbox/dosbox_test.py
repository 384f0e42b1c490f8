#!/usr/bin/env python3
"""DOS programs of this project under a real DOS: Debian's dosbox, headless.

Each run writes a dosbox configuration of its own into a temporary folder,
mounts a folder of the programs as C: and lets [autoexec] start every case
through RUNREDIR.COM (dosbox's shell redirects standard output only), which
puts the program's standard error into a file and its exit status into
another; IF ERRORLEVEL records in a third file that the status was not 0.
All cases of a run share one dosbox start; a wall-clock limit ends a run
that hangs, and the first case without a status is reported as the hang.

Without a DPMI host every program must stop in the real-mode stub: the good
ones with the line that asks for a DPMI 0.9 host, damaged copies with the
line of their own fault. Statuses are those of
platform/dos/stub/stub_status.h. Under a real DPMI host (loaded resident
first) the whole programs run into their 32-bit code and end where the chip
is missing, damaged copies are refused as before, the boot loader starts a
user program in its place, and the probe program tries the services the
firmware takes from DOS and the host, ten times in a row.

  dosbox_test.py --dosbox DOSBOX --runner RUNREDIR.COM stub STUB.EXE
      the stub with a small image of the test's own, and damaged copies
  dosbox_test.py --dosbox DOSBOX --runner RUNREDIR.COM programs DIR|FILE...
      every DOS program given (the .exe files of DIR but stub.exe), each
      whole and damaged
  dosbox_test.py --dosbox DOSBOX --runner RUNREDIR.COM host --host32 HDPMI32.EXE
                 --host16 HDPMI16.EXE --probe DOSPROBE.EXE DIR
      the programs of DIR, the boot path and the probe under the real host;
      the programs refusing its 16-bit form

Exits 0 when every case holds, 1 when one does not, and 77 (skipped) when
dosbox cannot start on this machine or there is nothing to run.
"""
import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77

# The stub's exit statuses and lines (stub_status.h, stub.asm).
NO_DPMI = (240, "DPMI: no DPMI host found; a DPMI 0.9 host must be loaded first")
LOADER_CUT = (241, "loader: the file is cut short inside the loader")
BAD_MAGIC = (246, "image header: bad image header (not a QBXIMAGE)")
BAD_LAYOUT = (246, "image header: bad image header (wrong header size)")
BAD_VERSION = (246, "image header: bad image header (unknown version)")
BAD_SIZES = (246, "image header: bad image header (sizes or entry out of range)")
NO_IMAGE = (247, "image: missing, nothing follows the loader")
HEADER_CUT = (247, "image header: truncated")
IMAGE_CUT = (247, "image: image truncated")
CRC = (248, "image: CRC mismatch, the file is damaged")

HEADER_SIZE = 64
# Bytes of the load module that hold the stub's first check and its refusal
# line: a file cut before their end cannot be refused with that line.
GUARD_BYTES = 0x52


def stub_end(exe):
    """Where the image starts: the end of what DOS loads (the MZ header's
    size fields)."""
    cblp, cp = struct.unpack_from("<HH", exe, 2)
    return cp * 512 - (512 - cblp if cblp else 0)


def image_header(exe):
    return exe[stub_end(exe):stub_end(exe) + HEADER_SIZE]


def with_crc(image):
    image = bytearray(image)
    image[0x20:0x24] = b"\0\0\0\0"
    image[0x20:0x24] = struct.pack("<I", zlib.crc32(bytes(image)))
    return bytes(image)


def test_image(payload_size=6000):
    """A small 32-bit image: the header, then a payload; never run (no
    DPMI host), only checked."""
    payload = bytes((i * 131 + 7) & 0xFF for i in range(payload_size))
    load_size = HEADER_SIZE + len(payload)
    header = b"QBXIMAGE" + struct.pack("<7I", HEADER_SIZE, 1, load_size, 0x2000, 0x4000, HEADER_SIZE, 0)
    header += bytes(HEADER_SIZE - len(header))
    return with_crc(header + payload)


def patched(exe, offset, data):
    b = bytearray(exe)
    b[offset:offset + len(data)] = data
    return bytes(b)


def header_field(exe, field_offset, value):
    """The image header with one 32-bit field changed, CRC made right again
    so that the header check is what refuses it."""
    start = stub_end(exe)
    load_size = struct.unpack_from("<I", exe, start + 0x10)[0]
    image = patched(exe[start:start + load_size], field_offset, struct.pack("<I", value))
    return exe[:start] + with_crc(image) + exe[start + load_size:]


def flipped(exe, offset):
    b = bytearray(exe)
    b[offset] ^= 0x01
    return bytes(b)


def damaged_copies(exe):
    """(name suffix, file contents, expected (status, line)) for one whole
    program."""
    end = stub_end(exe)
    load_size = struct.unpack_from("<I", exe, end + 0x10)[0]
    entry = struct.unpack_from("<I", exe, end + 0x1C)[0]
    header_end = 32  # the stub's MZ header: 2 paragraphs
    return [
        ("cutstub1", exe[:header_end + GUARD_BYTES], LOADER_CUT),
        ("cutstub2", exe[:(header_end + end) // 2], LOADER_CUT),
        ("cutstub3", exe[:end - 1], LOADER_CUT),
        ("noimage", exe[:end], NO_IMAGE),
        ("hdrcut", exe[:end + HEADER_SIZE - 1], HEADER_CUT),
        ("magic", patched(exe, end, b"QBXIMAGF"), BAD_MAGIC),
        ("hdrsize", header_field(exe, 0x08, 32), BAD_LAYOUT),
        ("version", header_field(exe, 0x0C, 2), BAD_VERSION),
        ("entry", header_field(exe, 0x1C, load_size), BAD_SIZES),
        ("small", header_field(exe, 0x10, HEADER_SIZE - 1), BAD_SIZES),
        ("huge", header_field(exe, 0x18, 0xFFFFF000), BAD_SIZES),
        ("cutimage", exe[:end + load_size - 1], IMAGE_CUT),
        ("cuthalf", exe[:end + load_size // 2], IMAGE_CUT),
        ("longer", header_field(exe, 0x10, load_size + 1), IMAGE_CUT),
        ("flipend", flipped(exe, end + load_size - 1), CRC),
        ("flipmid", flipped(exe, end + (HEADER_SIZE + load_size) // 2), CRC),
        ("flipcrc", flipped(exe, end + 0x20), CRC),
        ("flipentr", flipped(exe, end + entry), CRC),
    ]


class Case:
    def __init__(self, dos_name, contents, expected, what):
        self.dos_name = dos_name  # 8.3, upper case, without .EXE
        self.contents = contents
        self.expected = expected
        self.what = what


def dosbox_config(drive, xms=False):
    return f"""[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[render]
frameskip=10
[cpu]
core=normal
cputype=auto
cycles=fixed 100000
[mixer]
nosound=true
[midi]
mpu401=none
mididevice=none
[sblaster]
sbtype=none
oplmode=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[dos]
xms={"true" if xms else "false"}
ems=false
umb=false
keyboardlayout=none
[ipx]
ipx=false
"""


def run_dosbox(dosbox, runner, cases, timeout, host=None, files=()):
    """Runs every case in one dosbox start. Returns (started, results,
    log): results maps a case's DOS name to (status text or None, stderr
    text, nonzero flag, stdout text)."""
    work = tempfile.mkdtemp(prefix="qbx-dosbox-")
    try:
        drive = os.path.join(work, "c")
        os.mkdir(drive)
        shutil.copyfile(runner, os.path.join(drive, "RUNREDIR.COM"))
        # The cases go into a batch file of the drive: dosbox's [autoexec]
        # holds a few lines only.
        batch = ["@echo off", "echo started> STARTED.TXT"]
        if host:
            # The DPMI host stays resident and takes every case in turn as
            # its client; it takes its memory from XMS.
            shutil.copyfile(host, os.path.join(drive, os.path.basename(host).upper()))
            batch.append(f"{os.path.splitext(os.path.basename(host))[0].upper()} -r > HOST.OUT")
        for name, contents in files:
            with open(os.path.join(drive, name), "wb") as f:
                f.write(contents)
        for c in cases:
            with open(os.path.join(drive, c.dos_name + ".EXE"), "wb") as f:
                f.write(c.contents)
            n = c.dos_name
            batch.append(f"RUNREDIR {n}.ERR {n}.ST {n}.EXE > {n}.OUT")
            batch.append(f"if errorlevel 1 echo nonzero> {n}.NZ")
        with open(os.path.join(drive, "CASES.BAT"), "w", newline="\r\n") as f:
            f.write("\n".join(batch) + "\n")
        conf = os.path.join(work, "dosbox.conf")
        with open(conf, "w") as f:
            f.write(dosbox_config(drive, xms=bool(host)))
            f.write("[autoexec]\n" + "\n".join(["mount c " + drive, "c:", "call CASES.BAT", "exit"]) + "\n")

        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        env.pop("DISPLAY", None)
        log_path = os.path.join(work, "dosbox.log")
        with open(log_path, "wb") as log:
            try:
                p = subprocess.Popen([dosbox, "-conf", conf, "-exit", "-noconsole"], stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, env=env, cwd=work, start_new_session=True)
            except OSError as e:
                return False, {}, f"cannot run {dosbox}: {e}"
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        with open(log_path, "rb") as f:
            log_text = f.read().decode("latin-1")

        def read(name):
            for entry in os.listdir(drive):  # dosbox writes the names upper case
                if entry.upper() == name:
                    with open(os.path.join(drive, entry), "rb") as f:
                        return f.read().decode("latin-1")
            return None

        if read("STARTED.TXT") is None:
            return False, {}, log_text
        results = {}
        for c in cases:
            n = c.dos_name
            results[n] = (read(n + ".ST"), read(n + ".ERR") or "", read(n + ".NZ") is not None, read(n + ".OUT") or "")
        return True, results, log_text
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check(cases, results):
    """Lists what does not hold, first hang first."""
    faults = []
    for c in cases:
        status_text, err, nonzero, out = results[c.dos_name]
        if status_text is None:
            faults.append(f"{c.what}: no status: the program hung or killed DOS (the run stopped here)")
            break
        m = re.match(r"(\d+) (\d+)", status_text)
        got = int(m.group(1)) if m else None
        if callable(c.expected):
            faults += [f"{c.what}: {f}" for f in c.expected(got, err, out)]
            continue
        status, line = c.expected
        if got != status:
            faults.append(f"{c.what}: exit status {status_text.strip()!r}, expected {status}")
        lines = err.splitlines()
        if lines != [line]:
            faults.append(f"{c.what}: standard error {err!r}, expected the one line {line!r}")
        if not nonzero:
            faults.append(f"{c.what}: IF ERRORLEVEL 1 did not see the failure")
    return faults


def find_dosbox(args):
    dosbox = shutil.which(args.dosbox) or args.dosbox
    if not os.path.exists(dosbox):
        print(f"SKIPPED: dosbox not found ({args.dosbox}): install the Debian package dosbox")
        return None
    return dosbox


def run(args, cases, timeout, host=None, files=(), label=None):
    """One dosbox start for `cases`; 0, 1 (a fault) or SKIP."""
    dosbox = find_dosbox(args)
    if not dosbox:
        return SKIP
    started, results, log = run_dosbox(dosbox, args.runner, cases, timeout, host=host, files=files)
    if not started:
        print("SKIPPED: dosbox cannot start on this machine:")
        print(log[-2000:])
        return SKIP
    faults = check(cases, results)
    for c in cases:
        status_text, err, _, _ = results[c.dos_name]
        print(f"{c.what}: status {status_text.strip() if status_text else None}, stderr {err.strip()!r}")
    for f in faults:
        print("FAULT: " + f)
    if faults:
        print("dosbox log (end):\n" + log[-2000:])
    print(f"{label + ': ' if label else ''}{len(cases)} cases, {len(faults)} faults")
    return 1 if faults else 0


# Under a real DPMI host every whole program gets through its stub into
# protected mode, starts its runtime and the library, and ends with its own
# status where the chip is missing: the library's first line says the
# chip's PCI functions are not there.
LIBRARY_RAN = "io_Init: fail to init Kavrin util system!"
STATUS_WITHOUT_CHIP = {"qbxboot_gp": 255, "qbxboot_ri": 255}  # the examples end with 1
STUB_STATUSES = range(240, 254)
PROBE_RUNS = 10


def ran_without_chip(name):
    want = STATUS_WITHOUT_CHIP.get(name, 1)

    def expect(status, err, out):
        faults = []
        if status in STUB_STATUSES:
            faults.append(f"stopped in the stub with status {status}: {err.strip()!r}")
        elif status != want:
            faults.append(f"exit status {status}, expected {want}")
        if LIBRARY_RAN not in err.splitlines():
            faults.append(f"the library never ran: standard error {err!r}")
        return faults
    return expect


def boot_loader_ran_user_program(status, err, out):
    """The boot loader found no upload request and started the user program
    (blink) in its place: blink's line and status come back."""
    faults = []
    if "blink: the I/O system does not start" not in out.splitlines():
        faults.append(f"the user program did not run: standard output {out!r}")
    if status != 1:
        faults.append(f"exit status {status}, expected blink's 1")
    return faults


def probe_held(states):
    def expect(status, err, out):
        lines = out.splitlines()
        faults = [f"step failed: {l}" for l in lines if "FAILED" in l]
        if status != 0:
            faults.append(f"exit status {status}, expected 0: {out!r} {err!r}")
        if "probe: child ran" not in lines:
            faults.append("the overlay start did not run the child")
        state = [l for l in lines if l.startswith("probe: state ")]
        if len(state) != 1:
            faults.append("no state line")
        else:
            states.append(state[0])
        return faults
    return expect


def host_runs(args):
    """The shipping programs, the boot path and the probe under the real
    host; the programs refusing its 16-bit form. Returns 0, 1 or SKIP."""
    for host in (args.host32, args.host16):
        if not os.path.isfile(host):
            print(f"SKIPPED: the DPMI host {host} is missing (see shared/dos-hosts/README.md)")
            return SKIP
    programs = [os.path.join(args.dir, n) for n in sorted(os.listdir(args.dir))
                if n.lower().endswith(".exe") and n.lower() != "stub.exe"]
    if not programs or not os.path.isfile(args.probe):
        print(f"SKIPPED: no DOS programs in {args.dir} or no probe {args.probe} (the DOS build makes them)")
        return SKIP
    cases, refusals = [], []
    for k, path in enumerate(programs):
        with open(path, "rb") as f:
            exe = f.read()
        name = os.path.splitext(os.path.basename(path))[0]
        cases.append(Case(f"P{k}GOOD", exe, ran_without_chip(name), f"{name} under the host"))
        for i, (suffix, contents, expected) in enumerate(damaged_copies(exe)):
            cases.append(Case(f"P{k}D{i:02d}", contents, expected, f"{name} {suffix} under the host"))
        refusals.append(Case(f"P{k}H16", exe, (249, "DPMI: the host does not run 32-bit programs"),
                             f"{name} under the 16-bit host"))
    states = []
    with open(args.probe, "rb") as f:
        probe = f.read()
    for i in range(PROBE_RUNS):
        cases.append(Case(f"PROBE{i}", probe, probe_held(states), f"probe run {i + 1}"))
    worst = run(args, cases, args.timeout, host=args.host32, label=os.path.basename(args.host32))
    if worst == SKIP:
        return SKIP
    boot = [p for p in programs if os.path.basename(p).lower() == "qbxboot_gp.exe"]
    user = [p for p in programs if os.path.basename(p).lower() == "blink.exe"]
    if boot and user:
        # The drive of a board: the boot loader, and a user program that
        # it starts in its own place when nobody asks for an upload.
        with open(user[0], "rb") as f:
            files = [("_ZEMBRIO.EXE", f.read())]
        with open(boot[0], "rb") as f:
            boot_case = Case("BOOTGP", f.read(), boot_loader_ran_user_program,
                             "qbxboot_gp starting _zembrio.exe (blink)")
        worst = max(worst, run(args, [boot_case], args.timeout, host=args.host32, files=files,
                               label="the boot path"))
    if len(set(states)) > 1:
        print("FAULT: the host's state changed between the probe's runs:\n  " + "\n  ".join(states))
        worst = 1
    elif states:
        print(f"{len(states)} probe runs in a row left the host as it was: {states[0]}")
    status16 = run(args, refusals, args.timeout, host=args.host16, label=os.path.basename(args.host16))
    return max(worst, status16) if status16 != SKIP else SKIP


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dosbox", default="dosbox")
    ap.add_argument("--runner", required=True, help="RUNREDIR.COM")
    ap.add_argument("--timeout", type=float, default=60, help="wall-clock seconds for one dosbox run")
    sub = ap.add_subparsers(dest="what", required=True)
    s = sub.add_parser("stub")
    s.add_argument("stub")
    p = sub.add_parser("programs")
    p.add_argument("paths", nargs="+")
    h = sub.add_parser("host")
    h.add_argument("--host32", required=True, help="the 32-bit DPMI host (HDPMI32.EXE)")
    h.add_argument("--host16", required=True, help="its 16-bit form (HDPMI16.EXE)")
    h.add_argument("--probe", required=True, help="the probe program (dosprobe.exe)")
    h.add_argument("dir", help="the folder of the shipping DOS programs")
    args = ap.parse_args()

    if args.what == "host":
        return host_runs(args)

    if args.what == "stub":
        with open(args.stub, "rb") as f:
            stub = f.read()
        exe = stub + test_image()
        # A cut stub run first finds memory as DOS left it; after a whole
        # copy has run it finds that copy's code: both are refused.
        cases = [Case("CUTFRESH", exe[:len(stub) // 2], LOADER_CUT, "stub cut, fresh memory"),
                 Case("GOOD", exe, NO_DPMI, "whole")]
        for i, (suffix, contents, expected) in enumerate(damaged_copies(exe)):
            cases.append(Case(f"D{i:02d}", contents, expected, suffix))
        return run(args, cases, args.timeout)

    programs = []
    for path in args.paths:
        if os.path.isdir(path):
            programs += sorted(os.path.join(path, n) for n in os.listdir(path)
                               if n.lower().endswith(".exe") and n.lower() != "stub.exe")
        else:
            programs.append(path)
    if not programs:
        print(f"SKIPPED: no DOS programs in {' '.join(args.paths)} (the DOS build makes them)")
        return SKIP
    cases = []
    for k, path in enumerate(programs):
        with open(path, "rb") as f:
            exe = f.read()
        name = os.path.basename(path)
        cases.append(Case(f"P{k}GOOD", exe, NO_DPMI, name))
        for i, (suffix, contents, expected) in enumerate(damaged_copies(exe)):
            cases.append(Case(f"P{k}D{i:02d}", contents, expected, f"{name} {suffix}"))
    return run(args, cases, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
