#!/usr/bin/env python3
"""The Debian package and the install rules, as a user gets them.

cpack -G DEB in the build folder makes the qbxload package; dpkg -x unpacks
it into a scratch root, whose qbxload then asks a virtual board for its
versions. cmake --install into a scratch prefix must give qbxload, the board
programs, the udev rule and the README.
"""
import argparse
import glob
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)
    print("ok: " + msg)


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, **kw)
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        fail("%s exited %d:\n%s" % (" ".join(cmd), r.returncode, out))
    return out


def version_from_board(qbxload, board, root):
    """The installed qbxload against a board waiting for an upload."""
    drive = os.path.join(root, "drive")
    os.makedirs(drive)
    proc = subprocess.Popen([board, "--drive", drive, "--request", "on", "--clock", "virtual",
                             "--bios-flash", os.path.join(root, "bios.rom")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        buf, pty, end = b"", None, time.monotonic() + 30
        while pty is None and time.monotonic() < end:
            if select.select([proc.stderr], [], [], 0.2)[0]:
                chunk = os.read(proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                buf += chunk
                for line in buf.decode(errors="replace").split("\n"):
                    if line.startswith("usb: "):
                        pty = line[5:].strip()
        expect(pty is not None, "the board is up")
        r = subprocess.run([qbxload, "--port", pty, "--timeout", "30", "version"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        return r.returncode, r.stdout.decode(), r.stderr.decode()
    finally:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--board", required=True)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="qbxload-package-")
    try:
        out = run(["cpack", "-G", "DEB", "-B", os.path.join(root, "packages")], cwd=a.build)
        debs = glob.glob(os.path.join(root, "packages", "*.deb"))
        expect(len(debs) == 1, "cpack made one package: %s" % [os.path.basename(d) for d in debs])
        deb = debs[0]
        fields = run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"])
        print(fields)
        expect("Package: qbxload" in fields, "the package is called qbxload")
        expect("libstdc++6" in fields, "its library dependencies are declared")

        scratch = os.path.join(root, "scratch")
        run(["dpkg", "-x", deb, scratch])
        installed = os.path.join(scratch, "usr", "bin", "qbxload")
        for path in ["usr/bin/qbxload", "usr/lib/udev/rules.d/99-qbxboot.rules", "usr/share/doc/qbxload/README.md"]:
            expect(os.path.exists(os.path.join(scratch, path)), "the package holds /" + path)
        rc, out, err = version_from_board(installed, a.board, os.path.join(root, "board"))
        expect(rc == 0 and out == "boot loader: Tarnel 1.0\nBIOS: Beta 0.9\n",
               "the installed qbxload talks to the board: %d %r %r" % (rc, out, err))

        prefix = os.path.join(root, "prefix")
        run(["cmake", "--install", a.build, "--prefix", prefix])
        for path in ["bin/qbxload", "bin/qbxboot_gp", "bin/qbxboot_ri", "bin/qbx-board-info",
                     "lib/udev/rules.d/99-qbxboot.rules", "share/doc/qbxload/README.md"]:
            expect(os.path.exists(os.path.join(prefix, path)), "cmake --install puts " + path)
        dos = os.path.join(a.build, "dos")
        if os.path.exists(os.path.join(dos, "qbxboot_gp.exe")):
            for name in ["qbxboot_gp.exe", "qbxboot_ri.exe"]:
                expect(os.path.exists(os.path.join(prefix, "share/qbxboot/dos", name)),
                       "cmake --install puts the DOS program " + name)
            expect(not os.path.exists(os.path.join(prefix, "share/qbxboot/dos/stub.exe")), "but not the bare stub")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
