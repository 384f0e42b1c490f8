#!/usr/bin/env python3
"""qbxload.exe, the Windows build, under Wine against the virtual board.

The board's USB serial pty becomes COM5 of a Wine prefix of the test's own
(dosdevices/com5 -> /dev/pts/N); qbxload.exe then asks for the versions,
puts two files and uploads a user program, each in its own run, and the
drive folder must hold exactly what was sent. Skipped (exit 77, with the
reason) only where Wine cannot start at all.
"""
import argparse
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)
    print("ok: " + msg)


class Board:
    """The board program with its upload request on; its stderr read by line."""

    def __init__(self, program, root):
        self.proc = subprocess.Popen(
            [program, "--drive", os.path.join(root, "drive"), "--request", "on", "--clock", "virtual",
             "--bios-flash", os.path.join(root, "bios.rom")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self.partial = b""

    def read_until(self, prefix, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.lines:
                if line.startswith(prefix):
                    return line
            r, _, _ = select.select([self.proc.stderr], [], [], 0.2)
            if r:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                self.partial += chunk
                *done, self.partial = self.partial.split(b"\n")
                self.lines += [d.decode(errors="replace") for d in done]
        return None

    def wait(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        rest = self.proc.stderr.read()
        self.lines += [l.decode(errors="replace") for l in (self.partial + rest).split(b"\n") if l]
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="qbxload.exe")
    ap.add_argument("--board", required=True, help="the board program (qbxboot_gp)")
    a = ap.parse_args()

    wine = shutil.which("wine")
    if not wine:
        print("SKIPPED: wine is not installed")
        return SKIP
    expect(os.path.exists(a.exe), "qbxload.exe was built")
    root = tempfile.mkdtemp(prefix="qbxload-wine-")
    env = dict(os.environ, WINEPREFIX=os.path.join(root, "prefix"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    log = open(os.path.join(root, "wine.log"), "wb")
    board = None
    try:
        # The prefix, once for the whole test: its first creation is slow.
        t0 = time.monotonic()
        try:
            boot = subprocess.run(["wineboot", "-i"], env=env, stdout=log, stderr=log, timeout=300)
        except (OSError, subprocess.TimeoutExpired) as e:
            print("SKIPPED: wine cannot start: %s" % e)
            return SKIP
        if boot.returncode != 0:
            print("SKIPPED: wine cannot start: wineboot -i exited %d" % boot.returncode)
            return SKIP
        print("wine prefix created in %.1f s" % (time.monotonic() - t0))

        def qbxload(*args, timeout=120):
            r = subprocess.run([wine, a.exe] + list(args), env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=timeout)
            out = r.stdout.decode(errors="replace").replace("\r\n", "\n")
            err = r.stderr.decode(errors="replace").replace("\r\n", "\n")
            print("qbxload.exe %s -> %d\n%s%s" % (" ".join(args), r.returncode, out, err))
            return r.returncode, out, err

        rc, _, err = qbxload("--port", "COM6", "version")
        expect(rc == 4 and "port COM6 does not exist" in err, "a missing COM port: exit status 4, in words")
        # SetupAPI finds no USB board under Wine: said, not crashed.
        rc, out, err = qbxload("list")
        expect(rc == 4 and "found no board (USB 0525:a4a5)" in err, "list without a board")
        rc, out, _ = qbxload("--help")
        expect(rc == 0 and "Usage: qbxload" in out, "--help")

        os.makedirs(os.path.join(root, "drive"))
        board = Board(a.board, root)
        usb = board.read_until("usb: ", 30)
        expect(usb is not None, "the board is up: %s" % usb)
        com = os.path.join(env["WINEPREFIX"], "dosdevices", "com5")
        if os.path.lexists(com):
            os.remove(com)
        os.symlink(usb[5:], com)

        rng = random.Random(18)
        files = {
            "notes.txt": b"first line\r\nsecond line\r\n",
            "data.bin": bytes(rng.randrange(256) for _ in range(300 * 1024)),
        }
        program = bytes(rng.randrange(256) for _ in range(20000))
        for name, data in list(files.items()) + [("app.exe", program)]:
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)

        rc, out, err = qbxload("--port", "COM5", "--timeout", "30", "--keep-open", "version")
        expect(rc == 0 and out == "boot loader: Tarnel 1.0\nBIOS: Beta 0.9\n", "version through COM5")
        # One file by its Windows path, one by its Unix path (Wine maps both).
        windows_path = "Z:" + os.path.join(root, "notes.txt").replace("/", "\\")
        rc, out, err = qbxload("--port", "COM5", "--timeout", "30", "--keep-open", "put", windows_path,
                               os.path.join(root, "data.bin"))
        expect(rc == 0 and "stored notes.txt (%d bytes)" % len(files["notes.txt"]) in err and "stored data.bin (300.0 KiB)" in err,
               "put of two files")
        rc, out, err = qbxload("--port", "COM5", "--timeout", "30", "run", os.path.join(root, "app.exe"))
        expect(rc == 0 and "stored the user program _zembrio.exe (19.5 KiB)" in err, "run of the user program")
        status = board.wait(60)
        expect(status == 0, "the board ended after the session (status %s)" % status)
        expect(any(l.startswith("board: start _zembrio.exe size=20000 ") for l in board.lines),
               "the board started the user program")

        drive = os.path.join(root, "drive")
        for name, data in list(files.items()) + [("_zembrio.exe", program)]:
            with open(os.path.join(drive, name), "rb") as f:
                expect(f.read() == data, "%s on the drive is what was sent" % name)
        expect(not os.path.exists(os.path.join(drive, "___zbtmp.$$$")), "no temporary file left")
        return 0
    finally:
        if board:
            board.kill()
        subprocess.run(["wineserver", "-k"], env=env, stdout=log, stderr=log)
        log.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
