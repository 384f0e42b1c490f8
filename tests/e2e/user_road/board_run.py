"""A board program started as a user starts it, and qbxload against it."""
import os
import select
import signal
import subprocess
import sys
import time


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)
    print("ok: " + msg)


def run(cmd, timeout=300, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kw)
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        fail("%s exited %d:\n%s" % (" ".join(cmd), r.returncode, out))
    return out


class Board:
    """A board program in the background; its stderr collected as it comes."""

    def __init__(self, cmd, cwd, env=None):
        self.proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.err = b""
        self.out = b""

    def poll(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            streams = [s for s in (self.proc.stdout, self.proc.stderr) if s]
            if left <= 0 or not streams:
                return
            ready = select.select(streams, [], [], min(left, 0.1))[0]
            for s in ready:
                chunk = os.read(s.fileno(), 65536)
                if s is self.proc.stderr:
                    self.err += chunk
                else:
                    self.out += chunk
            if not ready and self.proc.poll() is not None:
                return

    def wait_for(self, text, seconds):
        end = time.monotonic() + seconds
        while text not in self.err_text() and time.monotonic() < end and self.proc.poll() is None:
            self.poll(0.2)
        self.poll(0.1)
        return text in self.err_text()

    def wait_after(self, first, text, seconds):
        """Waits until stderr holds TEXT after the last FIRST."""
        def found():
            err = self.err_text()
            at = err.rfind(first)
            return at >= 0 and text in err[at:]
        end = time.monotonic() + seconds
        while not found() and time.monotonic() < end and self.proc.poll() is None:
            self.poll(0.2)
        self.poll(0.1)
        return found()

    def err_text(self):
        return self.err.decode(errors="replace")

    def out_text(self):
        return self.out.decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.poll(0.2)


def qbxload(tool, args, cwd, stdin=b""):
    r = subprocess.run([tool] + args, cwd=cwd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
