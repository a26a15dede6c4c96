"""The ending signals at random moments of every phase of a run, many times over.

Each run starts the real program against a loopback server and sends SIGTERM, SIGINT or
SIGHUP (picked at random), to the program or to its whole process group as a terminal sends
Ctrl-C, at a random moment of one phase: the address download (the reply dripped a byte at a
time), the hand-off of the downloaded file, the presentation of what it says, the start of
the opener (the stand-in xdg-open), the banner's download (dripped) and its decode. Every
run must end with status 0 within a second of the signal, leave no file in its current
directory and print nothing. Core dumps are on in the program: a crash shows as a status of
-11 or -6, a core in the current directory (when the kernel writes cores there), or a
sanitizer's report, and its backtrace is taken with gdb when a core is there.

    VASHELO_SIGNAL_RUNS   how many runs (150 by default, 75 in a sanitizer build; a fifth for
                          each phase)
    VASHELO_SIGNAL_SEED   the random seed (by default a fresh one, said in the records)
    VASHELO_SIGNAL_HOST   the name the program is given for the server (by default its
                          address, 127.0.0.1): "localhost" has every download resolve it
    VASHELO_SIGNAL_CORES  where the cores of crashed runs are kept (by default a temporary
                          folder, said in the failure)
"""

import os
import random
import resource
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from harness import (ADDRESS_PATH, BANNER, BANNER_PATH, PLAIN_FILE, FakeOpener, FaultTestCase,
                     Program, Server, Steps, drip_steps, http_head, record_case, reply_steps)

CTEST_TIMEOUT = 600

# A sanitizer build starts about twice as slowly: half the runs keep the class's time.
RUNS = {False: 150, True: 75}
SIGNALS = [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP)]
# The end every run must reach after the signal, whatever the build.
END_LIMIT = 1.0
# The address file a byte every ADDRESS_GAP s; the banner in BANNER_PIECES pieces over
# BANNER_PACE s.
ADDRESS_GAP = 0.002
BANNER_PACE = 0.15
BANNER_PIECES = 6
CRASH_STATUSES = (-signal.SIGSEGV, -signal.SIGABRT, -signal.SIGBUS, -signal.SIGILL,
                  -signal.SIGFPE)
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "runtime error:")


def whole_address():
    return reply_steps(PLAIN_FILE)


def dripped_address():
    return drip_steps(http_head(length=len(PLAIN_FILE)), PLAIN_FILE, ADDRESS_GAP)


def whole_banner():
    return reply_steps(BANNER)


def dripped_banner():
    return reply_steps(BANNER, pace=BANNER_PACE, pieces=BANNER_PIECES)


# (phase, address reply, banner reply, the request the moment is counted from, the moment
# in seconds after that request came: (earliest, latest)). The hand-off, the presentation and
# the opener's start follow the address reply one after the other within a few tens of
# milliseconds; the banner's decode follows its last piece.
PHASES = [
    ("address download", dripped_address, whole_banner, ADDRESS_PATH,
     (0.0, len(PLAIN_FILE) * ADDRESS_GAP)),
    ("hand-off", whole_address, whole_banner, ADDRESS_PATH, (0.0, 0.008)),
    ("presentation", whole_address, dripped_banner, ADDRESS_PATH, (0.004, 0.030)),
    ("opener start", whole_address, dripped_banner, ADDRESS_PATH, (0.010, 0.080)),
    ("banner download and decode", whole_address, dripped_banner, BANNER_PATH,
     (0.0, BANNER_PACE + 0.040)),
]


def core_pattern():
    try:
        return Path("/proc/sys/kernel/core_pattern").read_text().strip()
    except OSError:
        return ""


def child_setup():
    """Core dumps on, and a process group of its own, which a terminal's Ctrl-C reaches
    whole: the program and any process it has started in the group."""
    os.setpgid(0, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def backtrace(binary, core):
    """gdb's backtrace of every thread of a core, or why there is none."""
    if not shutil.which("gdb"):
        return "(no gdb to read %s)" % core
    done = subprocess.run(["gdb", "-batch", "-nx", "-ex", "thread apply all bt", binary,
                           str(core)], capture_output=True, timeout=120)
    return done.stdout.decode(errors="replace")[-12000:]


def distribution(values):
    """Median, 90th and 99th percentiles and the largest, in ms."""
    if not values:
        return {}
    ordered = sorted(values)

    def at(share):
        return round(ordered[min(len(ordered) - 1, int(share * len(ordered)))] * 1e3, 1)
    return {"median_ms": round(statistics.median(ordered) * 1e3, 1), "p90_ms": at(0.9),
            "p99_ms": at(0.99), "max_ms": round(ordered[-1] * 1e3, 1),
            "over_100_ms": sum(1 for v in ordered if v > 0.1)}


class SignalStressTest(FaultTestCase):
    GROUP = "signal stress"
    # Many runs one after the other: CTest starts this class first.
    SLOW = True

    def one_run(self, phase, how, number, to_group, rng, cores):
        """One run; returns what it saw (status, seconds to the end, files left, stray
        lines, a crash's report)."""
        name, address, banner, anchor, (earliest, latest) = phase
        base = Path(tempfile.mkdtemp(prefix="vashelo-sigstress-",
                                     dir=os.environ.get("VASHELO_E2E_TMPDIR") or None))
        server = Server({ADDRESS_PATH: address(), BANNER_PATH: banner()}, lifetime=30)
        program = None
        try:
            (base / "home").mkdir(mode=0o700)
            workdir = base / "cwd"
            workdir.mkdir()
            host = os.environ.get("VASHELO_SIGNAL_HOST")
            named = server.address if not host else "%s:%d" % (host, server.port)
            program = Program(self.binary, self.display, named, FakeOpener(base),
                              workdir, base / "home", self.close_timing_env())
            program.preexec = child_setup
            program.start()
            came = server.wait_for_request(anchor)
            delay = rng.uniform(earliest, latest)
            # Counted from the request for the address file, from when its whole reply went
            # out for the phases after its download.
            start = came.request_at
            if name in ("hand-off", "presentation", "opener start"):
                server.wait_for(lambda _cs: came.last_send_at is not None,
                                "the address reply sent")
                start = came.last_send_at
            pause = start + delay - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            watch = self.watch_exit(program, timeout=END_LIMIT + 4)
            sent = time.monotonic()
            if to_group:
                os.killpg(program.proc.pid, number)
            else:
                program.proc.send_signal(number)
            status, ended = watch.join()
            output = program.output()
            left = sorted(os.listdir(workdir))
            seen = {"phase": name, "signal": how, "to_group": to_group,
                    "delay_ms": round(delay * 1e3, 1),
                    "status": status, "end_s": ended - sent, "files_left": left,
                    "stray": [line for line in output.splitlines() if line.strip()],
                    "opener_calls": len(program.opener.calls()),
                    "banner_asked": bool(server.requests_for(BANNER_PATH))}
            crashed = (status in CRASH_STATUSES or "core" in left
                       or any(mark in output for mark in SANITIZER_MARKS))
            if crashed:
                kept = Path(cores) / ("run-%d" % program.proc.pid)
                kept.mkdir(parents=True, exist_ok=True)
                (kept / "program.log").write_text(output)
                report = output[-6000:]
                if (workdir / "core").exists():
                    shutil.move(str(workdir / "core"), kept / "core")
                    report += "\n" + backtrace(self.binary, kept / "core")
                seen["crash"] = "%s (kept in %s)\n%s" % (status, kept, report)
            return seen
        finally:
            if program is not None:
                program.stop()
            server.stop()
            shutil.rmtree(base, True)

    def test_ending_signals_at_random_moments_of_every_phase(self):
        seed = int(os.environ.get("VASHELO_SIGNAL_SEED") or random.randrange(1 << 32))
        rng = random.Random(seed)
        cores = os.environ.get("VASHELO_SIGNAL_CORES") or tempfile.mkdtemp(
            prefix="vashelo-sigstress-cores-")
        runs = {phase[0]: [] for phase in PHASES}
        count = int(os.environ.get("VASHELO_SIGNAL_RUNS") or RUNS[self.sanitized])
        for index in range(count):
            phase = PHASES[index % len(PHASES)]
            how, number = rng.choice(SIGNALS)
            # Half to the program alone (kill, a logout), half to its group (a terminal).
            to_group = rng.random() < 0.5
            runs[phase[0]].append(self.one_run(phase, how, number, to_group, rng, cores))

        everything = [seen for seen in runs.values() for seen in seen]
        crashes = [seen["crash"] for seen in everything if "crash" in seen]
        for name, seen in runs.items():
            with self.subTest(name), record_case(
                    "signal stress", name, expected="status 0 within 1 s, nothing left",
                    seed=seed, core_pattern=core_pattern()) as record:
                ends = [s["end_s"] for s in seen]
                record.update(runs=len(seen), crashes=sum(1 for s in seen if "crash" in s),
                              to_group=sum(1 for s in seen if s["to_group"]),
                              statuses=sorted({s["status"] for s in seen}),
                              runs_with_files_left=sum(1 for s in seen if s["files_left"]),
                              runs_with_stray_lines=sum(1 for s in seen if s["stray"]),
                              opener_started=sum(1 for s in seen if s["opener_calls"]),
                              banner_asked=sum(1 for s in seen if s["banner_asked"]),
                              ends_ms=[round(end * 1e3, 1) for end in ends],
                              **distribution(ends))
                self.assertEqual([s for s in seen if s["status"] != 0], [],
                                 "seed %d; crashes:\n%s" % (seed, "\n".join(crashes)))
                self.assertEqual([s for s in seen if s["end_s"] >= END_LIMIT], [])
                self.assertEqual([s for s in seen if s["files_left"]], [])
                self.assertEqual([s for s in seen if s["stray"]], [])
        self.assertEqual(crashes, [], "seed %d" % seed)


if __name__ == "__main__":
    import unittest
    unittest.main()
