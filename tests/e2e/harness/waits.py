"""How long the harness waits for anything, and the two waits everything else is built on:
polling a condition, and ending a process we started."""

import signal
import subprocess
import time

# Generous because a sanitizer build starts several times slower; still bounded.
X_START_TIMEOUT = 30.0
WINDOW_TIMEOUT = 60.0
SCREEN_TIMEOUT = 30.0
EXIT_TIMEOUT = 30.0
HTTP_IO_TIMEOUT = 10.0
POLL_INTERVAL = 0.05


def wait_until(condition, what, timeout=SCREEN_TIMEOUT):
    """Polls condition() until it returns something true, and returns that; fails with `what`
    when it has not within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s" % (what, timeout))
        time.sleep(POLL_INTERVAL)


def stop_process(proc, grace=5.0):
    """Ends one process we started, by its pid: SIGTERM, then SIGKILL. Reaps it."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)
    except ProcessLookupError:
        pass
