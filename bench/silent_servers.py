#!/usr/bin/python3
"""How long a lookup of the program built with keys lasts, with its real limits, when every
server of its list is silent: each accepts the connection, reads the request and never
answers. For each list length the program runs once on a private Xvfb, its state folder and
current folder fresh, with VASHELO_SERVER naming that many such servers; the time is from
the start to the first line the program writes about its servers (the run writes them as
it ends). docs/security.md has the numbers.

    bench/silent_servers.py BUILD_DIR [COUNT ...]     (default: 1 3 50)
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from harness.servers import Server, Steps  # noqa: E402
from harness.waits import stop_process  # noqa: E402
from harness.xserver import XServer  # noqa: E402

# Longer than the program's budget of 60 s, so that a wrong budget shows.
GIVE_UP = 150


def measure(binary, display, count, folder):
    servers = [Server({"/vashelo/kelmora/1.fgp": [Steps.silence()]}, lifetime=GIVE_UP)
               for _ in range(count)]
    try:
        home = os.path.join(folder, "home-%d" % count)
        os.makedirs(os.path.join(home, "cwd"))
        env = {"DISPLAY": display, "PATH": "/usr/bin:/bin", "HOME": home,
               "XDG_RUNTIME_DIR": home, "XDG_STATE_HOME": os.path.join(home, "state"),
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/no-bus" % home,
               "VASHELO_SERVER": ";".join(s.address for s in servers)}
        started = time.monotonic()
        proc = subprocess.Popen([binary], cwd=os.path.join(home, "cwd"), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        ended = []

        def read():
            for line in proc.stderr:
                if line.startswith(b"vashelo: ") and not ended:
                    ended.append(time.monotonic())
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = started + GIVE_UP
        while not ended and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        asked = sum(1 for s in servers if s.snapshot())
        stop_process(proc)
        return (ended[0] - started if ended else None), asked
    finally:
        for server in servers:
            server.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(os.path.join(sys.argv[1], "tests", "vashelo_keyed"))
    counts = [int(c) for c in sys.argv[2:]] or [1, 3, 50]
    with tempfile.TemporaryDirectory(prefix="vashelo-silent-") as folder:
        xserver = XServer(folder, (1024, 768))
        display = xserver.start()
        try:
            results = {}
            threads = [threading.Thread(target=lambda c=c: results.update(
                {c: measure(binary, display, c, folder)})) for c in counts]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            xserver.stop()
    for count in counts:
        seconds, asked = results[count]
        print("%3d silent server(s): lookup ended after %s, %d asked"
              % (count, "%.1f s" % seconds if seconds is not None else "no end", asked))


if __name__ == "__main__":
    main()
