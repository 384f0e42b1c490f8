#!/usr/bin/env python3
"""The user's road with the installed kit: install, copy the template out of
the tree, build it against the install alone, run it on the installed board
program's emulated CPU, upload it with the installed qbxload and watch it.
Once from `cmake --install` (moved after installing: nothing may point back
into the build tree or the install path), once from the unpacked Debian
packages. Each time gdb, with the installed boot loader's ELF, stops the
installed board's boot loader in its main.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import tempfile
import time

from board_run import Board, expect, fail, qbxload, run


def build_type(build):
    """The build type in a configured build folder's cache, and whether myprog compiles with -O2."""
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    m = re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", cache, re.M)
    flags = open(os.path.join(build, "CMakeFiles", "myprog.dir", "flags.make")).read()
    return (m.group(1) if m else None), "-O2" in flags.split()


def debug_boot_loader(prefix, work, env):
    """gdb with PREFIX's qbxboot_gp.elf against PREFIX's board program:
    `monitor program` names that ELF, and a breakpoint in the boot loader's
    main is hit at its source line."""
    gdb = shutil.which("gdb")
    if not gdb:
        print("note: no gdb (scripts/install-deps.sh installs it): the installed ELF is not tried")
        return
    os.makedirs(work)
    elf = os.path.realpath(os.path.join(prefix, "lib/debug/qbxboot/dos/qbxboot_gp.elf"))
    board = Board([os.path.join(prefix, "bin", "qbxboot_gp"), "--cpu", "emulated", "--request", "on", "--clock",
                   "virtual", "--drive", "drive", "--usb-link", "board-usb", "--gdb", "0", "--gdb-wait"],
                  cwd=work, env=env)
    try:
        expect(board.wait_for("the CPU waits for a debugger", 30), "the installed board waits for gdb: " + board.err_text())
        port = re.search(r"gdb: listening on 127\.0\.0\.1:(\d+)", board.err_text()).group(1)
        r = subprocess.run([gdb, "-batch", "-nx", "-ex", "set confirm off", "-ex", "target remote 127.0.0.1:" + port,
                            "-ex", "monitor program", "-ex", "break qbxboot_main", "-ex", "continue", "-ex", "kill",
                            elf], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        out = r.stdout.decode(errors="replace")
        print(out)
        expect("ELF: " + elf + "\n" in out, "monitor program names the installed ELF")
        expect(re.search(r"Breakpoint 1, qbxboot_main \(\) at \S*boot/main\.cpp:\d+", out) is not None,
               "gdb with the installed ELF stops in the boot loader's main")
    finally:
        board.stop()


def user_road(prefix, work):
    """The template built with only PREFIX, and run as a user runs it."""
    os.makedirs(work)
    project = os.path.join(work, "myprog")
    shutil.copytree(os.path.join(prefix, "share/qbxboot/template"), project)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CMAKE_")}
    run(["cmake", "-S", project, "-B", os.path.join(project, "build"), "-DCMAKE_PREFIX_PATH=" + prefix], env=env)
    # No build type given: optimised, with debug information; one given is kept.
    expect(build_type(os.path.join(project, "build")) == ("RelWithDebInfo", True),
           "the template builds RelWithDebInfo (-O2) when no build type is given")
    run(["cmake", "-S", project, "-B", os.path.join(work, "debug"), "-DCMAKE_PREFIX_PATH=" + prefix,
         "-DCMAKE_BUILD_TYPE=Debug"], env=env)
    expect(build_type(os.path.join(work, "debug")) == ("Debug", False), "the template keeps the build type chosen")
    out = run(["cmake", "--build", os.path.join(project, "build")], env=env)
    expect("size: myprog.exe: code" in out, "the build reports the image's sizes")
    expect("no undefined symbols, nothing of a host library" in out, "the build checks the image")
    exe = os.path.join(project, "build", "myprog.exe")
    elf = os.path.join(project, "build", "myprog.elf")
    expect(os.path.isfile(exe) and os.path.isfile(elf), "myprog.exe and myprog.elf are built")
    expect("main.cpp" in run(["readelf", "--debug-dump=info", elf]),
           "myprog.elf carries the debug information of the program's own sources")
    run([os.path.join(prefix, "bin", "qbx_mkexe"), "check", exe])

    board = Board([os.path.join(prefix, "bin", "qbxboot_gp"), "--cpu", "emulated", "--request", "on",
                   "--stay-up", "--drive", "drive", "--usb-link", "board-usb"], cwd=work, env=env)
    try:
        expect(board.wait_for("usb: ", 30), "the installed board program is up: " + board.err_text())
        # Uploaded without --monitor, nobody reads the port when the program
        # ends: it must end all the same, not wait for a reader.
        rc, out, err = qbxload(os.path.join(prefix, "bin", "qbxload"), ["--port", "./board-usb", "--timeout", "30", "run", exe], work)
        expect(rc == 0, "the installed qbxload uploads the program: %d %s" % (rc, err))
        expect(board.wait_for("_zembrio.exe ended", 30),
               "the program ends with nobody reading its USB port:\n" + board.err_text())
        expect(board.wait_for("board: power-on", 10), "the board powers on again: " + board.err_text())
        rc, out, err = qbxload(os.path.join(prefix, "bin", "qbxload"),
                               ["--port", "./board-usb", "--timeout", "30", "run", exe, "--monitor", "--monitor-time", "25"], work)
        expect(rc == 0, "the installed qbxload uploads the program again: %d %s" % (rc, err))
        ended = "board: _zembrio.exe ended with status 0"
        end = time.monotonic() + 30
        while board.err_text().count(ended) < 2 and time.monotonic() < end:
            board.poll(0.2)
        board.stop()
        expect("myprog: blink 1 at" in out and "myprog: done" in out,
               "--monitor shows what the program sends on the USB port: %r" % out)
        expect("myprog: blink 5 at" in board.out_text(), "the program's console is the board's stdout")
        expect(board.err_text().count(ended) >= 2, "the board says how each run ended:\n" + board.err_text())
    finally:
        board.stop()
    debug_boot_loader(prefix, os.path.join(work, "debug-boot-loader"), env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="qbx-kit-")
    try:
        installed = os.path.join(root, "installed")
        run(["cmake", "--install", a.build, "--prefix", installed])
        prefix = os.path.join(root, "moved")
        os.rename(installed, prefix)
        for path in ["include/qbxboot/common.h", "include/qbxboot/platform.h", "include/qbxboot/dos/stdio.h",
                     "lib/qbxboot/dos/libqbxboot.a", "lib/qbxboot/dos/crt0.o", "lib/qbxboot/dos/image.ld",
                     "lib/qbxboot/dos/stub.exe", "lib/cmake/qbxboot/qbxbootConfig.cmake", "bin/qbx_mkexe",
                     "share/qbxboot/template/CMakeLists.txt", "share/qbxboot/dos/qbxboot_gp.exe"]:
            expect(os.path.exists(os.path.join(prefix, path)), "cmake --install puts " + path)
        user_road(prefix, os.path.join(root, "from-install"))

        packages = os.path.join(root, "packages")
        run(["cpack", "-G", "DEB", "-B", packages], cwd=a.build)
        debs = glob.glob(os.path.join(packages, "*.deb"))
        unpacked = os.path.join(root, "unpacked")
        for deb in debs:
            run(["dpkg", "-x", deb, unpacked])
        if not os.path.exists(os.path.join(unpacked, "usr/lib/cmake/qbxboot/qbxbootConfig.cmake")):
            fail("no Debian package holds the kit: %s" % [os.path.basename(d) for d in debs])
        user_road(os.path.join(unpacked, "usr"), os.path.join(root, "from-package"))
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
