"""The API keys clients must send: read from a file at start and on SIGHUP,
compared in constant time, never written anywhere."""

import hmac
import os
import stat

from .program import UsageError


def read_keys(path):
    """The keys of the file, one a line; blank lines and lines starting with
    '#' are left out. Raises UsageError when it cannot be read or has none."""
    try:
        with open(path, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise UsageError(f"--api-key-file: not a regular file: {path}")
            data = f.read(1 << 20)
    except OSError as e:
        raise UsageError(f"--api-key-file: cannot read {path}: {e.strerror}") from None
    keys = []
    for line in data.split(b"\n"):
        line = line.strip()
        if line and not line.startswith(b"#"):
            keys.append(line)
    if not keys:
        raise UsageError(f"--api-key-file: no key in {path}")
    return keys


def readable_by_others(path):
    try:
        return bool(os.stat(path).st_mode & (stat.S_IRWXG | stat.S_IRWXO))
    except OSError:
        return False


class Keys:
    """The keys now in force; None when the server asks for none."""

    def __init__(self, path):
        self.path = path
        self._keys = read_keys(path) if path else None

    def reload(self):
        """Reads the file again; on failure the keys in force stay, and the
        error is raised for the caller to report."""
        if self.path:
            self._keys = read_keys(self.path)

    @property
    def count(self):
        return len(self._keys or ())

    def allows(self, authorization):
        """True when the Authorization header carries one of the keys (or
        when no key is asked for). Every key is compared, whatever matches,
        so the time taken tells nothing of which or how much matched."""
        if self._keys is None:
            return True
        scheme, _, token = (authorization or "").partition(" ")
        given = token.strip().encode("utf-8", "surrogateescape")
        found = False
        for key in self._keys:
            found |= hmac.compare_digest(given, key)
        return found and scheme.lower() == "bearer"
