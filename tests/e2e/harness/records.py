"""What a reliability case tried and saw, one JSON object a line, for
tests/e2e/reliability_report.py."""

import json
import os
import time

from .program import is_sanitized


class ReliabilityLog:
    """Records what a reliability case tried and saw, one JSON object a line, in the file
    VASHELO_RELIABILITY_JSON names (nothing when it is not set). Appends are single writes,
    so suites running side by side do not interleave their lines."""

    @staticmethod
    def record(suite, **fields):
        path = os.environ.get("VASHELO_RELIABILITY_JSON")
        if not path:
            return
        fields = dict(fields, suite=suite, build="asan" if _binary_sanitized() else "normal",
                      at=time.time())
        line = (json.dumps(fields, default=str, sort_keys=True) + "\n").encode()
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)


def _binary_sanitized():
    binary = os.environ.get("VASHELO_BINARY")
    try:
        return bool(binary) and is_sanitized(binary)
    except OSError:
        return False


class _CaseRecord:
    def __init__(self, suite, name, fields):
        self.suite = suite
        self.fields = dict(fields, case=name)

    def __enter__(self):
        return self.fields

    def __exit__(self, kind, error, _trace):
        self.fields["held"] = kind is None
        if kind is not None:
            self.fields["failure"] = "%s: %s" % (kind.__name__, str(error).splitlines()[0]
                                                 if str(error) else "")
        ReliabilityLog.record(self.suite, **self.fields)
        return False


def record_case(suite, name, **fields):
    """A with-block for one case: the dict it gives collects what was seen; the record is
    written at the end with whether every check of the block held."""
    return _CaseRecord(suite, name, fields)
