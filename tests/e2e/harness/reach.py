"""The resolvers and proxies of tests/support/reach_servers.py, each in a process of its own."""

import subprocess
import sys
import tempfile
from pathlib import Path

REACH_SERVERS = Path(__file__).resolve().parents[2] / "support" / "reach_servers.py"


class ReachServer:
    """A resolver or proxy of tests/support/reach_servers.py; it ends when its standard input
    closes. `pin` is a resolver's ("sha256//BASE64"), None for a proxy."""

    def __init__(self, kind, *args):
        self._folder = tempfile.TemporaryDirectory(prefix="vashelo-e2e-reach-")
        self.folder = Path(self._folder.name)
        self.log_path = self.folder / "log"
        self.proc = subprocess.Popen(
            [sys.executable, str(REACH_SERVERS), kind, "--folder", self._folder.name,
             "--log", str(self.log_path), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        words = self.proc.stdout.readline().split()
        self.port = int(words[1])
        self.pin = words[3].decode() if len(words) > 3 else None

    def log(self):
        return self.log_path.read_text().splitlines() if self.log_path.exists() else []

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self._folder.cleanup()


def reach_server(test, kind, *args):
    """A ReachServer stopped when `test` ends."""
    server = ReachServer(kind, *args)
    test.addCleanup(server.stop)
    return server
