"""Other local users, for the tests that need permissions. CI runs as root, and root passes
every permission check: these tests run the program as an unprivileged user (setpriv), and
the files of "another user" are made by root and given to a second uid. What they compare
before and after a run is a fingerprint of everything a write, a mark or a deletion would
change."""

import hashlib
import os
import shutil
import stat
from pathlib import Path

# The user who runs the program, and another local user beside them. No account needs to
# exist for either: setpriv sets the ids as numbers.
USER = 64201
OTHER = 64202


def can_switch_users():
    """Whether this test run can start programs as USER: it is root and has setpriv."""
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def as_user(argv, uid=USER):
    """`argv` run as `uid`, with its group and no supplementary groups."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"] + \
        [str(a) for a in argv]


def give(path, uid):
    """Gives a file, folder or link (the link itself) to `uid` and its group."""
    os.chown(path, uid, uid, follow_symlinks=False)


def _file_hash(path):
    # O_NOATIME: reading for the fingerprint must not move the access time it records.
    flags = os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_NOATIME", 0)
    try:
        fd = os.open(path, flags)
    except PermissionError:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        digest = hashlib.sha256()
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return digest.hexdigest()
            digest.update(chunk)
    finally:
        os.close(fd)


def _attributes(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return ()
    return tuple(sorted((n, os.getxattr(path, n, follow_symlinks=False)) for n in names))


def fingerprint(path):
    """What a write, a mark or a deletion would change of `path` and, for a folder, of
    everything in it: kind, mode, owner, size, bytes (hashed), modification time, for files
    the access time, extended attributes, a link's target. None when nothing is there. The
    change time is left out: deleting another name of a file moves it, and is allowed."""
    path = Path(path)
    if not os.path.lexists(path):
        return None
    st = path.lstat()
    entry = {"mode": st.st_mode, "uid": st.st_uid, "mtime": st.st_mtime_ns,
             "xattrs": _attributes(path)}
    if stat.S_ISLNK(st.st_mode):
        entry["target"] = os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        entry.update(size=st.st_size, atime=st.st_atime_ns, sha256=_file_hash(path))
    elif stat.S_ISDIR(st.st_mode):
        entry["entries"] = {name: fingerprint(path / name) for name in sorted(os.listdir(path))}
    return entry
