"""The two packages that scripts/package writes, as the package tests find
and unpack them."""

import io
import os
import subprocess
import tarfile

NAME = os.environ["WORKER_PACKAGE_NAME"]
VERSION = os.environ["WORKER_VERSION"]
ARCHIVE = os.environ["WORKER_ARCHIVE"]
DEB = os.environ["WORKER_DEB"]


class Layout:
    """One package: its file, how it unpacks, where the program tree and the
    documents are below what it unpacks to."""

    def __init__(self, name, path, tree, doc):
        self.name, self.path, self.tree, self.doc = name, path, tree, doc

    def unpack(self, folder):
        """Unpacks the package as a user does, into the empty folder; returns
        the folder the package's paths count from."""
        if self.path == ARCHIVE:
            subprocess.run(["tar", "-xzf", ARCHIVE, "-C", folder], check=True)
            return os.path.join(folder, ARCHIVE_TOP)
        # Extracted, never installed.
        subprocess.run(["dpkg-deb", "-x", DEB, folder], check=True)
        return folder

    def members(self):
        """The tar members of the files, named below the folder unpack returns."""
        if self.path == ARCHIVE:
            with tarfile.open(ARCHIVE) as tar:
                members = tar.getmembers()
            prefix = ARCHIVE_TOP + "/"
        else:
            data = subprocess.run(["dpkg-deb", "--fsys-tarfile", DEB], capture_output=True,
                                  check=True).stdout
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                members = tar.getmembers()
            prefix = "./"
        for member in members:
            if not member.name.startswith(prefix):
                raise AssertionError(f"{self.name}: {member.name} is outside {prefix}")
            member.name = member.name[len(prefix):]
        return [m for m in members if m.name not in ("", ".")]


# The archive makes one folder, named as the archive is.
ARCHIVE_TOP = os.path.basename(ARCHIVE).removesuffix(".tar.gz")
ARCHIVE_LAYOUT = Layout("archive", ARCHIVE, tree="", doc=f"share/doc/{NAME}")
DEB_LAYOUT = Layout("deb", DEB, tree=f"usr/lib/{NAME}", doc=f"usr/share/doc/{NAME}")
LAYOUTS = [ARCHIVE_LAYOUT, DEB_LAYOUT]


def require_packages():
    for layout in LAYOUTS:
        if not os.path.isfile(layout.path):
            raise AssertionError(f"{layout.path} is missing: run scripts/package "
                                 "(scripts/test does it)")
