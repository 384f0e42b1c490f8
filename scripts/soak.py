#!/usr/bin/env python3
"""Soak run: the virtual board program and qbxload, as a user runs them,
through many upload sessions of mixed commands and sizes, with faults
injected at random:

  host-killed   qbxload is killed in the middle of a transfer (the port
                closes, DTR drops); a fresh upload must then go through
  power-cut     the board program is killed in the middle of an upload and
                started again on the same drive: every file must be the old
                one or the new one, whole
  host-stall    qbxload is stopped for a while and continued; it must then
                finish or report a time-out, never a false success

After every session the drive is compared with what the uploads should
have left on it. Prints counts of sessions, bytes, faults and failures;
the exit status is 1 when anything failed.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

USER = "_zembrio.exe"
LOADER = "_qbxboot.exe"
INTERESTING_SIZES = [0, 1, 63, 64, 65, 511, 512, 513, 1024, 8191, 8192, 8193, 16384, 20000]


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = tempfile.mkdtemp(prefix="qbx-soak-")
        self.drive = os.path.join(self.work, "drive")
        self.local = os.path.join(self.work, "local")
        self.link = os.path.join(self.work, "usb")
        os.makedirs(self.drive)
        os.makedirs(self.local)
        self.expected = {}  # name on the drive -> bytes
        self.counts = {"sessions": 0, "commands": 0, "bytes": 0, "host-killed": 0, "power-cut": 0,
                       "host-stall": 0, "stale-replies": 0, "failures": 0}
        self.failures = []
        self.put_drive(USER, self.rand_bytes(700))
        self.put_drive(LOADER, self.rand_bytes(900))

    # ---- files -----------------------------------------------------------
    def rand_bytes(self, n):
        return self.rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""

    def rand_size(self):
        r = self.rng.random()
        if r < 0.4:
            return self.rng.choice(INTERESTING_SIZES)
        if r < 0.9:
            return self.rng.randint(0, 40000)
        return self.rng.randint(40000, self.args.max_size)

    def put_drive(self, name, data):
        with open(os.path.join(self.drive, name), "wb") as f:
            f.write(data)
        self.expected[name] = data

    def local_file(self, tag, data):
        path = os.path.join(self.local, tag)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # ---- processes -------------------------------------------------------
    def start_board(self):
        if os.path.lexists(self.link):
            os.unlink(self.link)
        board = subprocess.Popen(
            [self.args.board, "--drive", self.drive, "--request", "on", "--usb-link", self.link],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while not os.path.lexists(self.link):
            if board.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the board program did not open its USB port")
            time.sleep(0.01)
        return board

    def end_board(self, board, timeout=30):
        try:
            _, err = board.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            board.kill()
            _, err = board.communicate()
            return None, err
        return board.returncode, err

    def qbxload(self, commands):
        # The files are random bytes, which the hosted board takes as
        # programs and boot loaders: --force lets them past qbxload's checks.
        return subprocess.Popen([self.args.qbxload, "--port", self.link, "--wait", "10", "--timeout", "20",
                                 "--quiet", "--force"] + commands,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    # ---- checks ----------------------------------------------------------
    def fail(self, what):
        self.counts["failures"] += 1
        self.failures.append("session %d: %s" % (self.counts["sessions"], what))
        print("FAIL session %d: %s" % (self.counts["sessions"], what), file=sys.stderr, flush=True)

    def read_drive(self, name):
        try:
            with open(os.path.join(self.drive, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def check_drive(self, when, alternatives=None):
        alternatives = alternatives or {}
        for name, want in self.expected.items():
            got = self.read_drive(name)
            allowed = [want] + alternatives.get(name, [])
            if got not in allowed:
                desc = "missing" if got is None else "%d bytes matching none of the %d allowed" % (len(got), len(allowed))
                self.fail("%s: %s is %s" % (when, name, desc))
                if got is not None:
                    self.expected[name] = got  # go on from what is there
                elif name in (USER, LOADER):
                    self.put_drive(name, want)
            elif got != want:
                self.expected[name] = got  # an interrupted upload that did or did not land
        for leftover in ("___zbrec.$$$",):
            if os.path.exists(os.path.join(self.drive, leftover)):
                self.fail("%s: %s left on the drive" % (when, leftover))

    # ---- one session -----------------------------------------------------
    def plan(self):
        """Commands for qbxload and the drive they should leave."""
        commands, changes, sent = [], {}, 0
        for _ in range(self.rng.randint(1, 4)):
            kind = self.rng.choices(["version", "put", "run", "loader", "raw-run"], [2, 6, 2, 1, 1])[0]
            if kind == "version":
                commands.append(["version"])
                continue
            data = self.rand_bytes(self.rand_size())
            sent += len(data)
            if kind == "put":
                name = "f%d.bin" % self.rng.randint(0, 5)
                commands.append(["put", self.local_file(name, data), "--as", name])
                changes[name] = data
            elif kind == "run":
                commands.append(["run", self.local_file("prog.exe", data)])
                changes[USER] = data
            elif kind == "loader":
                commands.append(["loader", self.local_file("loader.exe", data)])
                changes[LOADER] = data
            else:  # a raw command must come last
                commands.append(["raw-run", self.local_file("raw.exe", data)])
                changes[USER] = data
                break
        flat = [w for c in commands for w in c]
        return flat, changes, sent, len(commands)

    def probe_after_kill(self, board):
        """After the host program was killed the board drops the request it
        was receiving and keeps the session open for its quiet window, or it
        has ended the session because the request was whole and the last
        one. Either way a fresh upload must then be served."""
        # The pty notices a closed port on its next poll; a port opened again
        # before that is the same open to it (not so on a real host).
        time.sleep(0.2)
        probe = self.rand_bytes(self.rng.choice([10, 5000]))
        path = self.local_file("probe.bin", probe)
        for attempt in range(3):
            if board.poll() is not None:
                self.end_board(board)
                board = self.start_board()
            again = self.qbxload(["put", path, "--as", "probe.bin"])
            _, aerr = again.communicate(timeout=120)
            if again.returncode == 0:
                self.expected["probe.bin"] = probe
                return board
            if again.returncode == 6:
                # A request that was whole when its program died is still
                # served once the port is open again, and its replies reach
                # the next program, which finds them out of order.
                self.counts["stale-replies"] += 1
                continue
            try:
                board.wait(timeout=3)  # it was ending its session after all
            except subprocess.TimeoutExpired:
                break
        self.fail("upload after the host was killed: exit %d: %s" % (again.returncode, aerr.strip()))
        return board

    def session(self):
        self.counts["sessions"] += 1
        commands, changes, sent, n = self.plan()
        fault = None
        r = self.rng.random()
        if sent > 0 and r < self.args.fault_rate:
            fault = self.rng.choice(["host-killed", "power-cut", "host-stall"])
        board = self.start_board()
        tool = self.qbxload(commands)
        if fault in ("host-killed", "power-cut"):
            # Somewhere inside the transfer: the board takes about 1 MB/s.
            time.sleep(self.rng.uniform(0.05, 0.3 + sent / 1.0e6))
            if fault == "host-killed":
                tool.kill()
            else:
                board.kill()
            self.counts[fault] += 1
        elif fault == "host-stall":
            time.sleep(self.rng.uniform(0.05, 0.3))
            tool.send_signal(signal.SIGSTOP)
            time.sleep(self.rng.uniform(0.5, 3.0))
            tool.send_signal(signal.SIGCONT)
            self.counts[fault] += 1
        try:
            out, err = tool.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            tool.kill()
            out, err = tool.communicate()
            self.fail("qbxload did not finish: %s" % commands)
        if fault == "host-killed":
            board = self.probe_after_kill(board)
        code, berr = self.end_board(board)
        if fault == "power-cut":
            # Power back on, on the same drive; whatever the moment of the
            # cut, each file is its old or its new self.
            board = self.start_board()
            done = self.qbxload(["version"])
            done.communicate(timeout=120)
            self.end_board(board)
            self.check_drive("after the power cut", {k: [v] for k, v in changes.items()})
            return
        if fault is None and tool.returncode != 0:
            self.fail("qbxload exit %d for %s: %s" % (tool.returncode, " ".join(
                c if not c.startswith(self.local) else os.path.basename(c) for c in commands), err.strip()))
            self.check_drive("after a failed session", {k: [v] for k, v in changes.items()})
            return
        if fault == "host-stall" and tool.returncode != 0:
            # A stalled host may miss its deadlines: the drive then holds the
            # old or the new files, never a part.
            self.check_drive("after a stalled host", {k: [v] for k, v in changes.items()})
            return
        if fault == "host-killed":
            self.check_drive("after the host was killed", {k: [v] for k, v in changes.items()})
            return
        self.counts["commands"] += n
        self.counts["bytes"] += sent
        self.expected.update(changes)
        self.check_drive("after the session")
        m = re.search(r"start _zembrio.exe size=(\d+) sum=0x([0-9A-F]{8})", berr or "")
        user = self.expected[USER]
        if not m or int(m.group(1)) != len(user) or int(m.group(2), 16) != zlib.crc32(user):
            self.fail("the board did not start the expected user program")

    def run(self):
        start = time.monotonic()
        try:
            for i in range(self.args.sessions):
                self.session()
                if self.args.verbose or (i + 1) % 50 == 0:
                    print("%d sessions, %d failures" % (i + 1, self.counts["failures"]), flush=True)
        finally:
            shutil.rmtree(self.work, ignore_errors=True)
        elapsed = time.monotonic() - start
        c = self.counts
        faults = c["host-killed"] + c["power-cut"] + c["host-stall"]
        print("soak: seed %d, %d sessions (%d commands completed), %d bytes uploaded, %d faults "
              "(host-killed %d, power-cut %d, host-stall %d), %d stale replies after a kill, %d failures, %.0f s"
              % (self.args.seed, c["sessions"], c["commands"], c["bytes"], faults, c["host-killed"],
                 c["power-cut"], c["host-stall"], c["stale-replies"], c["failures"], elapsed))
        for f in self.failures[:20]:
            print("  " + f)
        return 1 if c["failures"] else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--board", required=True, help="the board program (qbxboot_gp)")
    p.add_argument("--qbxload", required=True, help="the upload tool")
    p.add_argument("--sessions", type=int, default=1000)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--fault-rate", type=float, default=0.3)
    p.add_argument("--max-size", type=int, default=300000)
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randint(0, 2**31 - 1)
    sys.exit(Soak(args).run())


if __name__ == "__main__":
    main()
