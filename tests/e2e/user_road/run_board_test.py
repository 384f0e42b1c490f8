#!/usr/bin/env python3
"""The README's quick start as it stands, and the board of run-board.sh
staying up: qbxload version, the same after the quiet window has passed,
a user program watched with --monitor, version again, all on the same
./board-usb; a second run-board.sh on the same drive is refused and the
first board keeps serving.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time

from board_run import Board, expect, fail, qbxload


def quick_start(readme):
    """The commands of the README's quick start: the board's, then the host's."""
    text = open(readme).read()
    m = re.search(r"^## Quick start\n(.*?)^## ", text, re.S | re.M)
    if not m:
        fail("the README has no quick start")
    blocks = re.findall(r"^```\n(.*?)^```", m.group(1), re.S | re.M)
    if len(blocks) < 2:
        fail("the quick start has no board and host commands")
    board = [l for l in blocks[0].splitlines() if l.strip()]
    host = [l for l in blocks[1].splitlines() if l.strip()]
    return board, host


def in_tree(words, source, build):
    """Paths as the README writes them (from the top of the tree) made absolute."""
    out = []
    for w in words:
        if w.startswith("build/"):
            w = os.path.join(build, w[len("build/"):])
        elif w.startswith("scripts/"):
            w = os.path.join(source, w)
        out.append(w)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    tool = os.path.join(a.build, "bin", "qbxload")
    work = tempfile.mkdtemp(prefix="qbx-run-board-")
    env = dict(os.environ, QBX_BUILD_DIR=a.build)
    env.pop("QBX_USB_LINK", None)
    board_cmds, host_cmds = quick_start(os.path.join(a.source, "README.md"))
    expect(len(board_cmds) == 1, "the quick start starts one board: %s" % board_cmds)
    board = Board(in_tree(shlex.split(board_cmds[0]), a.source, a.build), cwd=work, env=env)
    try:
        expect(board.wait_for("usb: ", 300), "run-board.sh starts the board:\n" + board.err_text())
        for line in host_cmds:
            words = in_tree(shlex.split(line.split("#")[0]), a.source, a.build)
            rc, out, err = qbxload(words[0], words[1:], work)
            expect(rc == 0, "README: %s: %d %s%s" % (line, rc, out, err))

        rc, out, err = qbxload(tool, ["--port", "./board-usb", "--timeout", "30", "version"], work)
        expect(rc == 0 and "boot loader:" in out, "version: %d %s %s" % (rc, out, err))
        time.sleep(9)  # the quiet window of the session that follows passes
        board.poll(0.1)
        echo = os.path.join(a.build, "dos", "usb_echo.exe")
        started_line = "board: start _zembrio.exe size=%d " % os.path.getsize(echo)
        ended_line = "board: _zembrio.exe ended with status 0"
        monitor = subprocess.Popen([tool, "--port", "./board-usb", "--timeout", "30", "run", echo,
                                    "--monitor", "--monitor-time", "25"], cwd=work, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        monitor.stdin.write(b"hello, board\nquit\n")
        monitor.stdin.close()
        monitor.stdin = None  # all typed: communicate() only reads
        # blink, which may be running still, ends first: the end that counts
        # comes after usb_echo's start.
        ended = board.wait_for(started_line, 60) and board.wait_after(started_line, ended_line, 60)
        # usb_echo would start again after every quiet window and hold the
        # port: without a user program the boot loader waits for the host.
        os.remove(os.path.join(work, "drive", "_zembrio.exe"))
        out, err = monitor.communicate(timeout=120)
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        expect(monitor.returncode == 0 and "HELLO, BOARD" in out,
               "run usb_echo.exe --monitor: %d %r %s" % (monitor.returncode, out, err))
        expect(ended, "the board says how the program ended:\n" + board.err_text())
        rc, out, err = qbxload(tool, ["--port", "./board-usb", "--timeout", "30", "version"], work)
        expect(rc == 0 and "boot loader:" in out, "version after the program: %d %s %s" % (rc, out, err))
        expect(board.wait_for("board: the boot loader returned -1: no _zembrio.exe on the drive", 20),
               "the board says why the boot loader ended:\n" + board.err_text())
        expect(board.proc.poll() is None, "the board stays up")
        expect("board: power-on" in board.err_text(), "it said it powered on again")

        second = Board(in_tree(shlex.split(board_cmds[0]), a.source, a.build), cwd=work, env=env)
        rc = second.proc.wait(300)
        second.poll(0.2)
        expect(rc != 0 and "is in use by another board" in second.err_text(),
               "a second run-board.sh on the same drive is refused: %d %s" % (rc, second.err_text()))
        other = os.path.join(work, "other")
        os.makedirs(other)
        third = Board(in_tree(shlex.split(board_cmds[0]), a.source, a.build), cwd=other,
                      env=dict(env, QBX_USB_LINK=os.path.join(work, "board-usb")))
        rc = third.proc.wait(300)
        third.poll(0.2)
        expect(rc != 0 and "is the link of a board that runs" in third.err_text(),
               "a board on another drive does not take over the running board's link: %d %s"
               % (rc, third.err_text()))
        rc, out, err = qbxload(tool, ["--port", "./board-usb", "--timeout", "30", "version"], work)
        expect(rc == 0 and "boot loader:" in out, "the first board keeps serving: %d %s %s" % (rc, out, err))
        expect(board.proc.poll() is None, "and stays up")
        return 0
    finally:
        board.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
