"""The address file as a run reads it: the values it takes, which of them go to the opener and
as what. A reference for the fault tables, written from the reading rules, not from the
program."""


def read_address_file(data, lines=5, piece=127):
    """The values a run takes from an address file: the text-mode stream (everything from
    the first Ctrl-Z on dropped, every CR removed) read in pieces of at most 127 bytes up to
    and including a LF, each cut at its first NUL; the first five pieces."""
    stream = data.split(b"\x1a", 1)[0].replace(b"\r", b"")
    values = []
    pos = 0
    while len(values) < lines and pos < len(stream):
        end = stream.find(b"\n", pos, pos + piece)
        taken = stream[pos:end + 1] if end >= 0 else stream[pos:pos + piece]
        pos += len(taken)
        values.append(taken.split(b"\0", 1)[0])
    return values


def is_web_link(value):
    """Whether a link from the server goes to the opener: http:// or https:// in any case,
    something after it, no space, control byte or byte that draws as a space or as nothing
    (no-break space, soft hyphen, the direction marks, the zero width non-joiner and joiner)
    but one final LF, and no user information before the host."""
    lower = value[:8].lower()
    if lower.startswith(b"http://"):
        tail = value[7:]
    elif lower.startswith(b"https://"):
        tail = value[8:]
    else:
        return False
    if tail.endswith(b"\n"):
        tail = tail[:-1]
    if not tail or any(b <= 0x20 or b == 0x7F or b in b"\x9d\x9e\xa0\xad\xfd\xfe" for b in tail):
        return False
    authority = tail
    for end in b"/?#":
        authority = authority.split(bytes([end]))[0]
    return b"@" not in authority


def opener_argument(value):
    """What the opener gets for a link: its Windows-1256 text as UTF-8, without the LF that
    ends its line."""
    return value.removesuffix(b"\n").decode("cp1256").encode("utf-8")


def canonical_address_file(values):
    """A plain address file from which a run takes exactly `values`, for the pictures: a
    value that the file ended or a NUL cut gets its LF back (a caption's last LF is not
    drawn), a full 127-byte piece stays as it is."""
    return b"".join(v if v.endswith(b"\n") or len(v) == 127 else v + b"\n" for v in values)
