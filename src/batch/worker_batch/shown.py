"""Names and text as a person reads them on a terminal, and names as the
joblog records them."""

import os

_ESCAPES = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f",
            "\r": "\\r", "\x1b": "\\E", "\\": "\\\\", "'": "\\'"}


def _escaped(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif code < 0x20 or code == 0x7F or 0x80 <= code < 0xA0:
            out.append(f"\\x{code:02x}")
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        else:
            out.append(ch)
    return "".join(out)


def _has_control(text):
    return any(ord(c) < 0x20 or ord(c) == 0x7F or 0x80 <= ord(c) < 0xA0 or
               0xDC80 <= ord(c) <= 0xDCFF for c in text)


def printable(name):
    """The name as a shell reads it back ($'...') when it has control
    characters or bytes that are not UTF-8; else as it is."""
    return f"$'{_escaped(name)}'" if _has_control(name) else name


def printable_text(text):
    """Text for a person's terminal: control characters as escapes."""
    return _escaped(text).replace("\\\\", "\\").replace("\\'", "'") \
        if _has_control(text) else text


def hex_arg(name):
    """A name for the job's command line, which GNU parallel's joblog
    records: as hex when it would not be plain text there."""
    if _has_control(name) or name.startswith("hex:") or "\t" in name:
        return "hex:" + os.fsencode(name).hex()
    return name


def from_hex_arg(arg):
    """The name that hex_arg gave arg for."""
    return os.fsdecode(bytes.fromhex(arg[4:])) if arg.startswith("hex:") else arg
