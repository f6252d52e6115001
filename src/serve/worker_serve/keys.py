"""The API keys clients must send: read from a file at start and on SIGHUP,
compared in constant time, never written anywhere."""

import hmac
import os
import stat

from .program import UsageError


def read_keys(path):
    """(the keys of the file, one a line, its st_mode); blank lines and lines
    starting with '#' are left out. Raises UsageError when it cannot be read
    or has none."""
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
    return keys, st.st_mode


class Keys:
    """The keys now in force; None when the server asks for none."""

    def __init__(self, path):
        self.path = path
        # The mode of the file as read, not stat'ed again by name: the same
        # file whose keys are in force.
        self._mode = 0
        self._keys = None
        if path:
            self._keys, self._mode = read_keys(path)

    def reload(self):
        """Reads the file again; on failure the keys in force stay, and the
        error is raised for the caller to report."""
        if self.path:
            self._keys, self._mode = read_keys(self.path)

    @property
    def readable_by_others(self):
        return bool(self._mode & (stat.S_IRWXG | stat.S_IRWXO))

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
