#!/usr/bin/env python3
"""The board against a real Linux USB stack.

Boots Debian's kernel in QEMU (software emulation, no network card) with an
initramfs whose /init (init.sh) runs the board program with its USB device
exported over USB/IP on the guest's loopback, attaches it with the usbip tool
to vhci-hcd, and uploads through /dev/ttyACM0 with qbxload. This script
reads the guest's console and checks what the kernel and the programs said.
Nothing leaves the guest.
"""
import argparse
import os
import re
import select
import subprocess
import sys
import time

CONSOLE_TIMEOUT = 300  # seconds of wall time for the whole guest run
ACCEL = ["-accel", os.environ.get("QBX_QEMU_ACCEL", "tcg")]


def run(cmd, **kw):
    print("+ " + " ".join(cmd), flush=True)
    return subprocess.run(cmd, check=True, **kw)


def boot(kernel, initramfs, log_path, memory_mib=512):
    cmd = ["qemu-system-x86_64"] + ACCEL + [ "-m", str(memory_mib), "-nographic", "-no-reboot", "-nic", "none",
           "-kernel", kernel, "-initrd", initramfs, "-append", "console=ttyS0 quiet panic=-1"]
    print("+ " + " ".join(cmd), flush=True)
    start = time.monotonic()
    lines = []
    with open(log_path, "w") as log, subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                      stderr=subprocess.STDOUT) as q:
        fd = q.stdout.fileno()
        pending = b""
        while True:
            if time.monotonic() - start > CONSOLE_TIMEOUT:
                q.kill()
                lines.append("E2E-HOST: the guest did not finish within %d s" % CONSOLE_TIMEOUT)
                break
            ready, _, _ = select.select([fd], [], [], 0.5)
            chunk = os.read(fd, 65536) if ready else b""
            if ready and not chunk:
                break  # QEMU has gone
            pending += chunk
            *done, pending = pending.split(b"\n")
            for raw in done:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                lines.append(line)
                log.write(line + "\n")
                log.flush()
        if pending:
            lines.append(pending.decode("utf-8", "replace"))
    return lines, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--board", required=True)
    ap.add_argument("--qbxload", required=True)
    ap.add_argument("--scripts", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--dos", help="folder of the DOS programs: the board runs on its emulated CPU")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)

    for tool in ("qemu-system-x86_64", "cpio", "depmod", "usbip", "busybox"):
        if subprocess.run(["sh", "-c", "command -v %s || test -x /usr/sbin/%s || test -x /bin/%s" % (tool, tool, tool)],
                          stdout=subprocess.DEVNULL).returncode != 0:
            print("FAIL: %s is not installed (.ci/run installs it from Debian's packages)" % tool)
            return 1
    try:
        run([os.path.join(a.scripts, "fetch_kernel.sh"), a.cache])
    except subprocess.CalledProcessError:
        print("FAIL: the kernel package could not be fetched (no network or no package list?)")
        return 1
    kver = open(os.path.join(a.cache, "kernel-version")).read().strip()
    kernel = os.path.join(a.cache, "vmlinux")
    if not os.path.exists(kernel):
        kernel = os.path.join(a.cache, "bzImage")
    initramfs = os.path.join(a.work, "initramfs.cpio.gz")
    run([os.path.join(a.scripts, "make_initramfs.sh"), initramfs, os.path.join(a.cache, "root"), kver, a.board,
         a.qbxload, os.path.join(a.scripts, "init.sh")] + ([a.dos] if a.dos else []))

    # The emulated CPU's translator reserves a large code buffer up front,
    # which a guest of 512 MiB refuses; the guest's memory is only backed
    # as it is touched.
    lines, wall = boot(kernel, initramfs, os.path.join(a.work, "console.log"), 2048 if a.dos else 512)
    return check(lines, wall)


def check(lines, wall):
    e2e = [l[len("E2E: "):] for l in lines if l.startswith("E2E: ")]
    dmesg = [l[len("E2E-DMESG: "):] for l in lines if l.startswith("E2E-DMESG: ")]
    board = [l[len("E2E-BOARD: "):] for l in lines if l.startswith("E2E-BOARD: ")]
    listing = [l for l in lines if l.startswith("E2E-LIST: ")]
    drive = [l for l in lines if l.startswith("E2E-DRIVE: ")]
    failures = []

    def expect(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    def said(pattern, where=e2e):
        return [m for m in (re.search(pattern, l) for l in where) if m]

    expect(bool(said(r"^done$")), "the guest ran its script to the end")
    expect(bool(said(r"^bus id 1-1$")), "the board printed its bus id")
    expect(any("0525:a4a5" in l for l in listing), "usbip list -r shows the device")
    attaches = said(r"^attach rc=(\d+)")
    expect(len(attaches) == 2 and all(m.group(1) == "0" for m in attaches), "both usbip attach runs succeeded")
    expect(len(said(r"^ttyACM0 after attach")) == 2, "/dev/ttyACM0 appeared after each attach")

    # What the kernel said about the device.
    expect(bool(said(r"new full-speed USB device number \d+ using vhci_hcd", dmesg)),
           "the kernel enumerated a full-speed device")
    expect(bool(said(r"Product: KavrinQM USB Device", dmesg)), "the kernel read the product string")
    expect(bool(said(r"Manufacturer: ZUL Electronics INC\.", dmesg)), "the kernel read the manufacturer string")
    expect(bool(said(r"cdc_acm .*ttyACM0: USB ACM device", dmesg)), "cdc_acm bound and made ttyACM0")
    bad = [l for l in dmesg if re.search(r"descriptor read|not accepting address|unable to enumerate|"
                                         r"can't set config|error -110|timed out|timeout|string descriptor .* error|"
                                         r"config .* has|invalid", l, re.I)]
    expect(not bad, "no descriptor errors, address failures or control time-outs" +
           ("" if not bad else ": " + " | ".join(bad)))

    # qbxload, step by step.
    expect(bool(said(r"^qbxload version rc=0$")), "qbxload version succeeded")
    expect(any("Tarnel 1.0" in l for l in lines if l.startswith("E2E-Q1: ")), "the boot loader's version was read")
    put = said(r"^qbxload put rc=(\d+) bytes=(\d+) start=([\d.]+) end=([\d.]+)")
    expect(bool(put) and put[0].group(1) == "0", "a second qbxload run (the put) succeeded after the first closed")
    expect(bool(said(r"^put\.bin stored intact$")), "put.bin arrived intact")
    expect(bool(said(r"^plain reopen answered$")),
           "a program that reopened the port with unchanged settings reached the boot loader")
    expect(any(re.search(r"stored put\.bin \(307200 bytes\)", l) for l in board), "the board reported put.bin")
    interrupted = said(r"^qbxload interrupted put rc=(\d+)")
    expect(bool(interrupted) and interrupted[0].group(1) != "0", "the put cut by the unplug failed on the host")
    expect(not any("big.bin" in l for l in board + drive), "the unplug left no big.bin (nor a report of it)")
    expect(bool(said(r"^board exported its device again$")), "the board offered its device again after the unplug")
    expect(bool(said(r"^qbxload after reattach rc=0$")), "an upload after a new attach succeeded")
    expect(bool(said(r"^after\.bin stored intact$")), "after.bin arrived intact")
    size = said(r"^user\.exe size=(\d+)")
    expect(bool(size) and any(re.search(r"start _zembrio\.exe size=%s " % size[0].group(1), l) for l in board),
           "the board reported the start of the user program")
    expect(bool(said(r"^board exit rc=0$")), "the board program ended with status 0")

    # Figures.
    stamps = {}
    for l in dmesg:
        m = re.match(r"\[\s*([\d.]+)\]\s+(.*)", l)
        if not m:
            continue
        t, text = float(m.group(1)), m.group(2)
        if "new full-speed USB device" in text and "enum_start" not in stamps:
            stamps["enum_start"] = t
        if "ttyACM0: USB ACM device" in text and "enum_end" not in stamps:
            stamps["enum_end"] = t
    if "enum_start" in stamps and "enum_end" in stamps:
        print("figure: enumeration (new device -> ttyACM0 bound) %.2f s of guest time" %
              (stamps["enum_end"] - stamps["enum_start"]))
    for m in said(r"^ttyACM0 after attach: ([\d.]+) -> ([\d.]+)"):
        print("figure: usbip attach -> /dev/ttyACM0 %.2f s" % (float(m.group(2)) - float(m.group(1))))
    if put and put[0].group(1) == "0":
        n, t0, t1 = int(put[0].group(2)), float(put[0].group(3)), float(put[0].group(4))
        if t1 > t0:
            print("figure: put of %d bytes in %.2f s: %.1f KiB/s (guest time, under software emulation)" %
                  (n, t1 - t0, n / 1024 / (t1 - t0)))
    print("figure: guest run %.1f s of wall time" % wall)
    print("the kernel about the device:")
    for l in dmesg:
        if re.search(r"usb 1-1|cdc_acm 1-1|vhci_hcd: (connection|disconnect)", l):
            print("  " + l)
    if failures:
        print("\n".join(["", "console (last 60 lines):"] + lines[-60:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
