#!/usr/bin/env python3
"""The Debian packages and the install rules, as a user gets them.

cpack -G DEB in the build folder makes the qbxload and qbxboot packages;
dpkg -x unpacks them into a scratch root, whose qbxload then asks a virtual
board for its versions. cmake --install into a scratch prefix must give
qbxload, the board programs, the udev rule and the README. Both hold each
DOS program's ELF, the one its .exe was made of, with its debug information.

With --lintian, lintian judges both packages instead: no errors allowed
(status 77, a skip, where lintian is not installed).
"""
import argparse
import glob
import gzip
import re
import os
import select
import shutil
import struct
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


def check_debug_files(root, what):
    """Each DOS program in ROOT/share/qbxboot/dos has its ELF in
    ROOT/lib/debug/qbxboot/dos, and no other ELF is there: unstripped, and
    the image in the .exe after its stub is the ELF's, but for the CRC the
    join writes into the image header (bytes 0x20..0x23)."""
    dos = os.path.join(root, "share/qbxboot/dos")
    debug = os.path.join(root, "lib/debug/qbxboot/dos")
    exes = sorted(f[:-4] for f in os.listdir(dos) if f.endswith(".exe"))
    elfs = sorted(f[:-4] for f in os.listdir(debug)) if os.path.isdir(debug) else []
    expect(exes and elfs == exes, "%s holds the ELF of each DOS program in lib/debug/qbxboot/dos: %s for %s"
           % (what, elfs, exes))
    for name in exes:
        elf = os.path.join(debug, name + ".elf")
        sections = run(["readelf", "-S", "-W", elf])
        expect(".debug_info" in sections and ".debug_line" in sections and ".symtab" in sections,
               "%s: %s.elf keeps its symbols and debug information" % (what, name))
        flat = elf + ".img"
        run(["objcopy", "-O", "binary", elf, flat])
        with open(flat, "rb") as f:
            linked = f.read()
        os.remove(flat)
        with open(os.path.join(dos, name + ".exe"), "rb") as f:
            exe = f.read()
        last, pages = struct.unpack_from("<HH", exe, 2)
        image = exe[pages * 512 - (512 - last if last else 0):]
        expect(len(image) == len(linked) > 0x24 and image[:0x20] == linked[:0x20] and image[0x24:] == linked[0x24:],
               "%s: %s.elf is the image of %s.exe (%d bytes)" % (what, name, name, len(image)))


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
    ap.add_argument("--lintian", action="store_true")
    a = ap.parse_args()
    lintian = shutil.which("lintian")
    if a.lintian and not lintian:
        print("SKIP: lintian is not installed (scripts/install-deps.sh installs it)")
        return 77
    root = tempfile.mkdtemp(prefix="qbxload-package-")
    try:
        out = run(["cpack", "-G", "DEB", "-B", os.path.join(root, "packages")], cwd=a.build)
        debs = sorted(glob.glob(os.path.join(root, "packages", "*.deb")))
        names = [os.path.basename(d).split("_")[0] for d in debs]
        expect(names == ["qbxboot", "qbxload"], "cpack made the two packages: %s" % [os.path.basename(d) for d in debs])
        board_deb, deb = debs
        if a.lintian:
            for d in debs:
                # Run as root only where the test is: lintian says so and goes on.
                r = subprocess.run([lintian, "--fail-on", "error", d], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=600)
                report = r.stdout.decode(errors="replace")
                print(report)
                expect(r.returncode == 0 and not re.search(r"^E: ", report, re.M),
                       "lintian finds no errors in " + os.path.basename(d))
            return 0
        fields = run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends", "Maintainer", "Description"])
        print(fields)
        expect("Package: qbxload" in fields, "the package is called qbxload")
        expect("libstdc++6" in fields, "its library dependencies are declared")
        expect(re.search(r"^Maintainer: [^<]+ <[^@ ]+@[^> ]+>$", fields, re.M) is not None, "it names a maintainer")
        info = run(["dpkg-deb", "-I", deb])
        expect("postinst" in info and "postrm" in info, "it reloads udev when installed and removed")

        scratch = os.path.join(root, "scratch")
        run(["dpkg", "-x", deb, scratch])
        installed = os.path.join(scratch, "usr", "bin", "qbxload")
        for path in ["usr/bin/qbxload", "usr/lib/udev/rules.d/70-qbxboot.rules", "usr/share/doc/qbxload/README.md",
                     "usr/share/doc/qbxload/copyright", "usr/share/doc/qbxload/changelog.Debian.gz",
                     "usr/share/man/man1/qbxload.1.gz", "usr/share/bash-completion/completions/qbxload"]:
            expect(os.path.exists(os.path.join(scratch, path)), "the package holds /" + path)
        sections = run(["readelf", "-S", installed])
        expect(".symtab" not in sections, "its qbxload is stripped")
        rules = open(os.path.join(scratch, "usr/lib/udev/rules.d/70-qbxboot.rules")).read()
        expect('TAG+="uaccess"' in rules and 'ENV{ID_MM_DEVICE_IGNORE}="1"' in rules,
               "the udev rule gives the port to the seat's user and keeps modem managers off it")
        # The man page and the completion know every option the usage names.
        usage = run([installed, "--help"])
        options = sorted(set(re.findall(r"(--[a-z][a-z-]*)", usage)))
        man = gzip.open(os.path.join(scratch, "usr/share/man/man1/qbxload.1.gz")).read().decode()
        man_text = man.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
        missing = [o for o in options if o not in man_text]
        expect(not missing, "the man page names every option of the usage (%d; missing %s)" % (len(options), missing))
        # Laid out as help2man reads it: each usage line a line of the
        # synopsis, each option and each exit status an item of its own,
        # its tag without the description.
        synopsis = re.search(r"^\.SH SYNOPSIS\n(.*?)^\.SH ", man, re.S | re.M)
        usage_lines = [l for l in usage.splitlines() if re.match(r"^(Usage:|  or:) ", l)]
        expect(synopsis is not None and synopsis.group(1).count(".B qbxload") == len(usage_lines) >= 4,
               "the synopsis holds each usage line (%d): %r" % (len(usage_lines), synopsis and synopsis.group(1)))
        tags = [re.sub(r"\\f[BIRP]|\\[,/]", "", t).replace("\\-", "-").strip()
                for t in re.findall(r"^\.TP\n(.*)$", man, re.M)]
        for item in re.findall(r"^  (--[a-z-]+(?: [A-Z]+)?|\d+)  ", usage, re.M):
            expect(item in tags, "the man page has an item of its own for %r (items: %s)" % (item, tags))
        for status in ["0", "1", "2", "3", "4", "5", "6", "10", "16", "130"]:
            expect(status in tags, "the man page has an item of its own for exit status %s" % status)
        completion = os.path.join(scratch, "usr/share/bash-completion/completions/qbxload")
        run(["bash", "-n", completion])
        words = run(["bash", "-c", 'source "$1"; COMP_WORDS=(qbxload --); COMP_CWORD=1; _qbxload; '
                     'printf "%s\\n" "${COMPREPLY[@]}"', "_", completion]).split()
        missing = [o for o in options if o not in words]
        expect(not missing, "the completion offers every option (missing %s)" % missing)
        board_scratch = os.path.join(root, "board-scratch")
        run(["dpkg", "-x", board_deb, board_scratch])
        for path in ["usr/bin/qbxboot_gp", "usr/bin/qbxboot_ri", "usr/share/doc/qbxboot/copyright"]:
            expect(os.path.exists(os.path.join(board_scratch, path)), "the board package holds /" + path)
        if os.path.exists(os.path.join(a.build, "dos", "qbxboot_gp.exe")):
            for name in ["qbxboot_gp.exe", "AUTOEXEC.BAT"]:
                expect(os.path.exists(os.path.join(board_scratch, "usr/share/qbxboot/dos", name)),
                       "the board package holds the DOS programs and the board's start-up: " + name)
            check_debug_files(os.path.join(board_scratch, "usr"), "the board package")
        rc, out, err = version_from_board(installed, a.board, os.path.join(root, "board"))
        expect(rc == 0 and out == "boot loader: Tarnel 1.0\nBIOS: Beta 0.9\n",
               "the installed qbxload talks to the board: %d %r %r" % (rc, out, err))

        prefix = os.path.join(root, "prefix")
        run(["cmake", "--install", a.build, "--prefix", prefix])
        for path in ["bin/qbxload", "bin/qbxboot_gp", "bin/qbxboot_ri", "bin/qbx-board-info",
                     "lib/udev/rules.d/70-qbxboot.rules", "share/doc/qbxload/README.md"]:
            expect(os.path.exists(os.path.join(prefix, path)), "cmake --install puts " + path)
        dos = os.path.join(a.build, "dos")
        if os.path.exists(os.path.join(dos, "qbxboot_gp.exe")):
            for name in ["qbxboot_gp.exe", "qbxboot_ri.exe", "AUTOEXEC.BAT"]:
                expect(os.path.exists(os.path.join(prefix, "share/qbxboot/dos", name)),
                       "cmake --install puts the DOS program " + name)
            expect(not os.path.exists(os.path.join(prefix, "share/qbxboot/dos/stub.exe")), "but not the bare stub")
            check_debug_files(prefix, "cmake --install")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
