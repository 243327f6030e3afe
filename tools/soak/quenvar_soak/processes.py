"""The three processes (board, service, client calls), each started in a process group of its
own so that an interrupted soak can end every one of them, and the figures read from /proc."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

from .schedule import CALL_TIMEOUT_S, SOURCES_WITH_SIGNAL, nominal_rate


class Children:
    """Every process the soak starts, each the leader of its own process group."""

    def __init__(self):
        self.lock = threading.Lock()
        self.procs = set()

    def popen(self, args, **kw):
        with self.lock:
            p = subprocess.Popen(args, start_new_session=True, **kw)
            self.procs.add(p)
            return p

    def run(self, args, timeout, **kw):
        """subprocess.run, in a group of its own, ended whatever ends the wait."""
        p = self.popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
        try:
            out, err = p.communicate(timeout=timeout)
            return subprocess.CompletedProcess(args, p.returncode, out, err)
        finally:
            self.end(p, grace_s=0)

    def end(self, p, grace_s=5.0, sig=signal.SIGTERM):
        """Ends the process's group: sig, then SIGKILL after grace_s. Waits for the process."""
        if p.poll() is None:
            self.signal_group(p, sig if grace_s else signal.SIGKILL)
            try:
                p.wait(timeout=grace_s or None)
            except subprocess.TimeoutExpired:
                pass
        # Whatever the group still holds (the process may have started others).
        self.signal_group(p, signal.SIGKILL)
        p.wait()
        with self.lock:
            self.procs.discard(p)

    @staticmethod
    def signal_group(p, sig):
        try:
            os.killpg(p.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    @staticmethod
    def own_children():
        """Pids of this process's children, as /proc tells (also one started the moment a
        signal came, before it was kept)."""
        me = os.getpid()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid == me:
                pids.append(int(entry))
        return pids

    def end_all(self, grace_s=5.0):
        with self.lock:
            procs = list(self.procs)
        known = {p.pid for p in procs}
        for pid in self.own_children():
            if pid not in known:
                try:
                    os.killpg(pid, signal.SIGKILL)  # a group leader of its own, as all are
                except (ProcessLookupError, PermissionError):
                    pass
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass
        for p in procs:
            if p.poll() is None:
                self.signal_group(p, signal.SIGTERM)
        deadline = time.monotonic() + grace_s
        for p in procs:
            try:
                p.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            self.end(p, grace_s=0)


class Board:
    def __init__(self, children, bindir, root, run, drift_control, sources):
        self.children = children
        self.exe = os.path.join(bindir, "tools/board/quenvar-board")
        self.root = root
        self.run = run
        self.drift_control = drift_control
        self.sources = sources  # {source: (content, ppm)}
        self.proc = None
        self.instance = 0
        self.reports = []  # the last report of every board instance
        self.rates = {}

    def content_of(self, source):
        return self.sources.get(source, ("none", 0))[0]

    def clock(self, source, rate):
        """The rate the board plays a source at: the tone's sources run off the standard."""
        _, ppm = self.sources.get(source, ("ramp", 0))
        return round(rate * (1 + ppm * 1e-6))

    def start(self):
        self.instance += 1
        args = [self.exe, "--root", self.root, "--report",
                os.path.join(self.run, f"board-{self.instance}.json")]
        self.rates = {}
        for s in range(6):
            if s in SOURCES_WITH_SIGNAL:
                rate = nominal_rate(s)
                self.rates[s] = rate
                args += ["--source", f"{s}={self.content_of(s)},rate={self.clock(s, rate)}",
                         "--signal", f"{s}=on"]
            else:
                args += ["--source", f"{s}=none"]
        with open(os.path.join(self.run, f"board-{self.instance}.log"), "w") as log:
            self.proc = self.children.popen(args, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.ctl("state").startswith("{"):
                if self.drift_control is not None:
                    # Read by the service at its start, from the properties the board writes.
                    with open(os.path.join(self.root, "system/build.prop"), "a") as f:
                        f.write(f"persist.quenvar.drift_control={self.drift_control}\n")
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("the board did not come up")

    def set_rate(self, source, rate, how):
        self.ctl(f"rate {source} {self.clock(source, rate)} {how}")
        self.rates[source] = rate

    def ctl(self, line, timeout=5.0):
        path = self.root + "/dev/socket/quenvar_board"
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(timeout)
                s.connect(path)
                s.sendall((line + "\n").encode())
                s.shutdown(socket.SHUT_WR)
                chunks = []
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    chunks.append(b)
            return b"".join(chunks).decode(errors="replace").strip()
        except OSError as e:
            return f"error: {e}"

    def report(self):
        text = self.ctl("report", timeout=10.0)
        try:
            return json.loads(text)
        except ValueError:
            return None

    def keep_last_report(self, write):
        last = self.report()
        if last is not None:
            self.reports.append((self.instance, last))
            if write:
                # A killed board writes no report of its own: keep the last one it gave.
                with open(os.path.join(self.run, f"board-{self.instance}.json"), "w") as f:
                    json.dump(last, f)

    def kill(self):
        self.keep_last_report(write=True)
        self.children.end(self.proc, grace_s=0)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.keep_last_report(write=False)
            self.ctl("shutdown")
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.children.end(self.proc)


class Service:
    def __init__(self, children, bindir, root, run):
        self.children = children
        self.exe = os.path.join(bindir, "src/service/quenvar")
        self.ctl_exe = os.path.join(bindir, "tools/ctl/quenvarctl")
        self.root = root
        self.env = dict(os.environ, QUENVAR_ROOT=root)
        self.log_path = os.path.join(run, "service.log")
        self.proc = None
        self.instance = 0
        self.failed_calls = []

    def start(self):
        self.instance += 1
        with open(self.log_path, "a") as log:
            self.proc = self.children.popen([self.exe], env=self.env, stdout=log,
                                            stderr=subprocess.STDOUT)
        sock = self.root + "/dev/binder/quenvar"
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if os.path.exists(sock) and self.call(["call", "1"], record=False) is not None:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("the service did not come up")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def ctl(self, args):
        return self.children.run([self.ctl_exe] + args, CALL_TIMEOUT_S, env=self.env)

    def call(self, args, record=True):
        """Runs quenvarctl; returns the parsed words of its raw parcel output, None on failure."""
        try:
            r = self.ctl(args)
        except subprocess.TimeoutExpired:
            if record:
                self.failed_calls.append((time.monotonic(), args, "timeout"))
            return None
        out = r.stdout.strip()
        if "Parcel(" not in out:
            if record:
                self.failed_calls.append((time.monotonic(), args, (out + r.stderr).strip()))
            return None
        words = out.split("Parcel(")[1].split("'")[0].split()
        return [int(w, 16) - (1 << 32) if int(w, 16) >= 1 << 31 else int(w, 16) for w in words]

    def listed(self):
        try:
            return "quenvar" in self.ctl(["list"]).stdout
        except subprocess.TimeoutExpired:
            return False

    def kill(self):
        self.children.end(self.proc, grace_s=0)

    def stop(self):
        if self.proc is not None:
            self.children.end(self.proc, grace_s=10.0)

    def figures(self):
        pid = self.proc.pid
        try:
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
            rss = int(status.split("VmRSS:")[1].split()[0])
            threads = int(status.split("Threads:")[1].split()[0])
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read().rsplit(")", 1)[1].split()
            cpu_s = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
            return {"rss_kb": rss, "threads": threads, "fds": fds, "cpu_s": cpu_s}
        except (OSError, IndexError, ValueError):
            return None


def played(report):
    if not report:
        return 0
    return sum(o.get("bit_exact_frames", 0) + o.get("mismatched_frames", 0) +
               o.get("between_frames", 0) for o in report.get("outputs", []))


class SoundMonitor:
    """Polls the board every POLL_S and keeps when it was sounding: more frames played since the
    previous poll while the board was not muted."""

    POLL_S = 0.1

    def __init__(self, board):
        self.board = board
        self.lock = threading.Lock()
        self.points = []  # (previous poll, this poll, sounding in between)
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        before = None
        last = time.monotonic()
        while not self.stopping:
            state = self.board.ctl("state", timeout=2.0)
            report = self.board.report()
            try:
                muted = json.loads(state).get("muted", True)
            except ValueError:
                muted = True
            now = played(report) if report else None
            sounding = (before is not None and now is not None and not muted and
                        now - before >= 100)
            before = now
            t = time.monotonic()
            with self.lock:
                self.points.append((last, t, sounding))
                del self.points[:-600]
            last = t
            time.sleep(self.POLL_S)

    def stop(self):
        self.stopping = True
        if self.thread.is_alive():
            self.thread.join()

    def wait_for_sound(self, since, bound_s):
        """Seconds from since until sound was heard in a poll interval wholly after it, or None."""
        deadline = since + max(2 * bound_s, bound_s + 3.0)
        while time.monotonic() < deadline:
            with self.lock:
                for start, t, sounding in self.points:
                    if start >= since and sounding:
                        return t - since
            time.sleep(0.05)
        return None
