#!/usr/bin/env python3
"""Debian's gdb in batch mode against `qbxboot_gp --cpu emulated --gdb-wait`.

1. The shipping boot loader during an upload: a breakpoint in the session's
   store step is hit when the file arrives; the backtrace names the source
   files and lines; a local and a global print; step and finish; a write
   and a read watchpoint on a global fire; continue lets the upload finish,
   and the file is stored intact.
2. A user program built with the installed kit that divides by zero: gdb is
   told of the change of program, loads the program's ELF, and the fault
   stops with SIGFPE at its source line; passing the signal on ends the
   program as on the board, with the board's report line.
3. Programs that fault otherwise (#UD, #GP, a write beyond a segment's
   limit) stop with SIGILL or SIGSEGV at the faulting instruction.
"""
import argparse
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def expect(cond, msg, detail=""):
    if not cond:
        fail(msg + ("\n" + detail if detail else ""))
    print("ok: " + msg)


class Proc:
    """A program in the background; its output collected as it comes."""

    def __init__(self, cmd, cwd):
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.buf = {self.proc.stdout: b"", self.proc.stderr: b""}

    def poll(self, seconds):
        ready = select.select([s for s in self.buf], [], [], seconds)[0]
        for s in ready:
            self.buf[s] += os.read(s.fileno(), 65536)

    def err(self):
        return self.buf[self.proc.stderr].decode(errors="replace")

    def out(self):
        return self.buf[self.proc.stdout].decode(errors="replace")

    def wait_for(self, pattern, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            m = re.search(pattern, self.err())
            if m:
                return m
            if self.proc.poll() is not None:
                self.poll(0.1)
                return re.search(pattern, self.err())
            self.poll(0.1)
        return None

    def finish(self, seconds):
        end = time.monotonic() + seconds
        while self.proc.poll() is None and time.monotonic() < end:
            self.poll(0.1)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for _ in range(5):
            self.poll(0.05)
        return self.proc.returncode


def session(a, work, script, gdb_file, upload):
    """A board waiting for gdb; gdb runs `script`; `upload` (qbxload's
    arguments) runs once gdb is attached. Returns the board, gdb's output
    and qbxload's status and output."""
    drive = os.path.join(work, "drive")
    os.makedirs(drive, exist_ok=True)
    link = os.path.join(work, "board-usb")
    board = Proc([a.board, "--cpu", "emulated", "--request", "on", "--clock", "virtual", "--drive", drive,
                  "--usb-link", link, "--image", os.path.join(a.dos, "qbxboot_gp.exe"), "--gdb", "0", "--gdb-wait"], work)
    m = board.wait_for(r"gdb: listening on 127\.0\.0\.1:(\d+); the CPU waits for a debugger", 30)
    expect(m is not None, "the board listens for a debugger and waits", board.err())
    cmds = os.path.join(work, "cmds.gdb")
    with open(cmds, "w") as f:
        f.write("set pagination off\nset confirm off\ntarget remote 127.0.0.1:%s\n" % m.group(1) + script)
    gdb = Proc([a.gdb, "-batch", "-nx", "-x", cmds] + ([gdb_file] if gdb_file else []), work)
    expect(board.wait_for(r"gdb: debugger attached from 127\.0\.0\.1:", 30) is not None,
           "gdb attaches", board.err() + gdb.out() + gdb.err())
    # The upload starts once gdb has let the CPU go on to its breakpoints.
    time.sleep(1)
    tool = subprocess.run([a.qbxload, "--port", link] + upload, cwd=work, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120)
    gdb.finish(120)
    board.finish(60)
    return board, gdb.out() + gdb.err(), tool.returncode, tool.stdout.decode(errors="replace")


def boot_loader(a, work):
    os.makedirs(work)
    payload = bytes(random.Random(27).randrange(256) for _ in range(3000))
    upload = os.path.join(work, "upload.bin")
    with open(upload, "wb") as f:
        f.write(payload)
    # The watchpoints first, in the LED's first passes of the session loop,
    # a breakpoint in the code they stopped in, then the breakpoint for the
    # upload.
    script = """rwatch LLEDPulse
continue
delete
watch LLEDPulse
continue
delete
break LEDPulse
continue
delete
break qbx_store_upload
continue
backtrace
print s->file_name
print sizeof(LLEDPulse)
print LLEDPulse == *(unsigned short*)&LLEDPulse
step
step
finish
delete
continue
"""
    board, out, rc, tool = session(a, work, script, os.path.join(a.dos, "qbxboot_gp.elf"), ["put", upload])
    print(out)
    expect(re.search(r"Breakpoint 4, qbx_store_upload \(s=0x[0-9a-f]+\) at .*boot/store\.cpp:\d+", out),
           "the breakpoint in the session's store step is hit when the file arrives", out)
    expect(re.search(r"#1 .* in qbx_session_step .* at .*boot/session\.cpp:\d+", out) and
           re.search(r"#\d .* in qbxboot_main \(\) at .*boot/main\.cpp:\d+", out),
           "the backtrace names the source files and lines up to main", out)
    expect('= "upload.bin", ' in out, "a local of the session prints (the file's name)", out)
    expect(re.search(r"\$2 = 2\n\$3 = true", out), "the global LLEDPulse prints", out)
    expect(re.search(r"plat_fopen \(name=0x[0-9a-f]+ \"___zbtmp\.\$\$\$\", mode=.*\"wb\"\) at .*files\.cpp:\d+", out),
           "step goes into the call of the next line", out)
    expect(re.search(r"\nqbx_store_upload \(s=0x[0-9a-f]+\) at .*store\.cpp:\d+", out)
           and "Value returned is" in out, "finish returns to the caller with the value", out)
    m = re.search(r"Hardware watchpoint 2: LLEDPulse\s+Old value = (\d+)\s+New value = (\d+)", out)
    expect(m and int(m.group(2)) == (int(m.group(1)) + 1) % 65536 and "LEDPulse () at" in out,
           "the watchpoint on the global fires where the LED's counter steps", out)
    expect(re.search(r"Hardware read watchpoint 1: LLEDPulse\s+Value = \d+\s+.*LEDPulse \(\) at .*led\.cpp:\d+", out),
           "a read watchpoint on the global fires where the counter is read", out)
    expect(re.search(r"Breakpoint 3, LEDPulse \(\) at .*led\.cpp:\d+", out),
           "a breakpoint in code the CPU has already run (and translated) is hit", out)
    expect("[Inferior 1 (Remote target) exited" in out, "continue lets the boot loader run to its end", out)
    expect(rc == 0, "qbxload's upload succeeds: %d %s" % (rc, tool))
    with open(os.path.join(work, "drive", "upload.bin"), "rb") as f:
        expect(f.read() == payload, "the file is stored intact")
    expect("board: stored upload.bin (3000 bytes)" in board.err(), "the board reports the file", board.err())


DIVIDE = r"""#include <stdio.h>

volatile int divisor = 0;

int divide(int a, int b) {
  return a / b;  /* the fault */
}

int main(int argc, char** argv) {
  printf("before\n");
  int r = divide(argc + 41, divisor);
  printf("after %d\n", r);
  return 0;
}
"""


def user_program(a, work):
    os.makedirs(work)
    prefix = os.path.join(work, "kit")
    subprocess.run(["cmake", "--install", a.build, "--prefix", prefix, "--component", "kit"], check=True,
                   stdout=subprocess.DEVNULL)
    project = os.path.join(work, "divide")
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(divide LANGUAGES C CXX)\n"
                "find_package(qbxboot REQUIRED)\nqbx_add_dos_program(divide main.cpp)\n")
    with open(os.path.join(project, "main.cpp"), "w") as f:
        f.write(DIVIDE)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CMAKE_")}
    build = os.path.join(project, "build")
    for cmd in (["cmake", "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix], ["cmake", "--build", build]):
        r = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        expect(r.returncode == 0, "the kit builds the program: " + " ".join(cmd[:2]), r.stdout.decode())
    elf = os.path.join(build, "divide.elf")
    script = """continue
monitor program
file %s
continue
backtrace
continue
""" % elf
    board, out, rc, tool = session(a, work, script, None, ["run", os.path.join(build, "divide.exe")])
    print(out)
    expect(re.search(r"board: _ZEMBRIO\.EXE starts \(EXEC by _QBXBOOT\.EXE\)", out),
           "gdb is told that the user program starts", out)
    expect("running: _ZEMBRIO.EXE" in out and "parent:  _QBXBOOT.EXE" in out, "monitor program names it", out)
    expect(re.search(r"Program received signal SIGFPE, Arithmetic exception\.\s+"
                     r"(0x[0-9a-f]+ in )?divide \(a=42, b=0\) at .*main\.cpp:6\s+6\s+return a / b;", out),
           "the division by zero stops with SIGFPE at its source line", out)
    expect(re.search(r"#1 .* in main \(argc=1, argv=0x[0-9a-f]+.*\) at .*main\.cpp:11", out),
           "the backtrace goes back to main", out)
    expect("Program terminated with signal SIGFPE" in out, "passing the signal on ends the program", out)
    expect(re.search(r"board: stopped: divide error \(#DE\) at [0-9A-F]{4}:[0-9A-F]{8}", board.err()),
           "the board reports the fault as it does undebugged", board.err())
    expect("before" in board.out() and "after" not in board.out(), "the program ran up to the fault", board.out())


# The small DOS programs of qbxload's tests that fault in each way a program
# can, and what gdb shows for each.
FAULTS = [
    ("fault1.exe", "SIGILL, Illegal instruction", r"invalid opcode \(#UD\) at 0077:(0000007E)"),
    ("fault2.exe", "SIGSEGV, Segmentation fault", r"general protection fault \(#GP\) at 0077:(00000082), selector 1234"),
    ("fault3.exe", "SIGSEGV, Segmentation fault",
     r"general protection fault \(#GP\) at 0077:(000000A1), write of 1 byte at 007F:00000100 beyond the limit"),
]


def faults(a, work):
    for name, signal_text, report in FAULTS:
        here = os.path.join(work, name)
        os.makedirs(here)
        board, out, rc, tool = session(a, here, "continue\ncontinue\nprint/x $eip\ncontinue\n", None,
                                       ["run", os.path.join(a.faults, name)])
        m = re.search(r"board: " + report, out)
        expect(m and ("Program received signal " + signal_text) in out and
               re.search(r"\$1 = 0x0*%x\n" % int(m.group(1), 16), out),
               "%s stops with %s at the faulting instruction" % (name, signal_text.split(",")[0]), out)
        expect(re.search(r"board: stopped: " + report, board.err()), name + ": then ends as undebugged", board.err())


def main():
    ap = argparse.ArgumentParser()
    for arg in ("--gdb", "--board", "--qbxload", "--dos", "--build"):
        ap.add_argument(arg, required=True)
    ap.add_argument("--faults", help="the folder of fault1.exe..fault3.exe")
    a = ap.parse_args([arg for arg in sys.argv[1:] if arg])  # an empty one: no fault programs
    root = tempfile.mkdtemp(prefix="qbx-gdb-")
    try:
        boot_loader(a, os.path.join(root, "boot"))
        user_program(a, os.path.join(root, "user"))
        if a.faults:
            faults(a, os.path.join(root, "faults"))
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
