"""The sanitizer build must start with every library that has thread-local storage and would
otherwise come later with dlopen (Qt's plugins, libcurl). LeakSanitizer (GCC 12) guesses the
bounds of a dlopened library's TLS block from its address, and one that lands 16 bytes into a
page is taken for an old glibc layout: the tracer then scans from a wild address and the run
fails at exit, now and then. Libraries there at start keep their TLS in the static block.

Usage: tls_at_start.py PROGRAM LIBRARY...  (LIBRARY: what the program loads with dlopen)"""

import os
import re
import struct
import subprocess
import sys


def start_libraries(binary):
    """The resolved paths of what the loader maps for `binary`, itself included."""
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    found = {os.path.realpath(binary)}
    for line in out.splitlines():
        match = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
        if match:
            found.add(os.path.realpath(match.group(1)))
    return found


def has_tls(path):
    """Whether the ELF file has a PT_TLS program header (64-bit little-endian only)."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
            raise ValueError("%s: not a 64-bit little-endian ELF file" % path)
        phoff, = struct.unpack_from("<Q", header, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return any(struct.unpack_from("<I", table, i * phentsize)[0] == 7 for i in range(phnum))


def main():
    program, later = sys.argv[1], sys.argv[2:]
    if not later:
        sys.exit("no library named")
    at_start = start_libraries(program)
    missing = {}
    for library in later:
        for path in sorted(start_libraries(library)):
            if path not in at_start and has_tls(path):
                missing.setdefault(path, []).append(library)
    for path, by in sorted(missing.items()):
        print("%s has TLS and comes only with %s" % (path, ", ".join(by)))
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
