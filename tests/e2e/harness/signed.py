"""Signed address files: signatures minisign makes with the tests' key (made by the tests'
CMake in the build folder) or another, and the base of the cases that run the program built
with that key."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from .cases import FaultTestCase, missing
from .program import ADDRESS_PATH, BANNER_PATH
from .servers import NOT_FOUND_STEPS, file_reply

SIGNATURE_PATH = ADDRESS_PATH + ".minisig"
KEY_DIR = os.environ.get("VASHELO_TEST_KEY_DIR")
KEYED_BINARY = os.environ.get("VASHELO_KEYED_BINARY")
KEYED_PUBLISH = os.environ.get("VASHELO_KEYED_PUBLISH")


def sign(data, key=None, legacy=False, name="1.fgp", signed_at=None):
    """The signature minisign makes for `data`, with the build's test key or another, of a
    file called `name`; with `signed_at` (seconds since 1970) its trusted comment says it was
    signed then, as minisign writes it."""
    with tempfile.TemporaryDirectory(prefix="vashelo-sign-") as folder:
        path = Path(folder) / name
        path.write_bytes(data)
        secret = key or str(Path(KEY_DIR) / "address.key")
        args = ["minisign", "-S", "-s", secret, "-m", str(path)] + (["-l"] if legacy else [])
        if signed_at is not None:
            args += ["-t", "timestamp:%d\tfile:%s" % (signed_at, name)]
        subprocess.run(args, check=True, capture_output=True, timeout=20)
        return Path(str(path) + ".minisig").read_bytes()


def other_key(folder):
    """A key pair that no build knows."""
    subprocess.run(["minisign", "-G", "-W", "-p", str(folder / "other.pub"), "-s",
                    str(folder / "other.key")], check=True, capture_output=True, timeout=20)
    return str(folder / "other.key")


class SignedCase(FaultTestCase):
    """The keyed build of the program, which the tests' CMake makes beside the real one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not KEYED_BINARY or not KEY_DIR or not os.access(KEYED_BINARY, os.X_OK):
            missing("the program built with the tests' key (needs minisign when configuring)")
            raise unittest.SkipTest("no keyed build of the program")
        cls.unkeyed = cls.binary
        cls.binary = KEYED_BINARY

    def signed_server(self, data, signature, **options):
        """A server of an address file, its signature (None: a 404) and a missing banner."""
        return self.serve({ADDRESS_PATH: file_reply(data),
                           SIGNATURE_PATH: NOT_FOUND_STEPS if signature is None
                           else file_reply(signature),
                           BANNER_PATH: NOT_FOUND_STEPS}, **options)
