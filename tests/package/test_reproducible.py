"""The packages are reproducible: the same sources, copied to another path
and packaged again by scripts/package, give byte-identical packages. The
copy holds the checkout's files as they are now (tracked and untracked, not
ignored) and the engine of .deps/, and is packaged under a strict umask in
another time zone; its date is the one scripts/package took for packages/,
the last commit's unless SOURCE_DATE_EPOCH is set."""

import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import packages

SOURCE = os.environ["WORKER_SOURCE_DIR"]


def source_date_epoch():
    """What scripts/package takes as the packages' date, or None."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    run = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"],
                         capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def copy_checkout(destination):
    """Copies the checkout's files, as the working tree has them, and .deps/."""
    names = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], capture_output=True, check=True).stdout
    for name in sorted(set(os.fsdecode(n) for n in names.split(b"\0") if n)):
        source = os.path.join(SOURCE, name)
        if not os.path.lexists(source):  # deleted, not yet committed
            continue
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    shutil.copytree(os.path.join(SOURCE, ".deps"), os.path.join(destination, ".deps"),
                    symlinks=True)


def tar_members(data):
    """{member name: (its header fields, a digest of its data)} of a tar file."""
    result = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar.getmembers():
            content = tar.extractfile(member).read() if member.isfile() else b""
            header = (member.type, member.mode, member.uid, member.gid, member.uname,
                      member.gname, member.mtime, member.linkname)
            result[member.name] = (header, hashlib.sha256(content).hexdigest())
    return result


def package_members(path):
    """The package's members as tar_members gives them, the Debian
    package's data and control parts both."""
    if path.endswith(".tar.gz"):
        with open(path, "rb") as f:
            return tar_members(f.read())
    result = {}
    for part, option in (("data", "--fsys-tarfile"), ("control", "--ctrl-tarfile")):
        data = subprocess.run(["dpkg-deb", option, path], capture_output=True,
                              check=True).stdout
        result |= {f"{part}:{name}": value for name, value in tar_members(data).items()}
    return result


def differences(first, second):
    """The names of the members that differ between two packages."""
    a, b = package_members(first), package_members(second)
    return sorted(name for name in a.keys() | b.keys() if a.get(name) != b.get(name))


class Reproducible(unittest.TestCase):
    def test_a_copy_at_another_path_gives_the_same_packages(self):
        packages.require_packages()
        epoch = source_date_epoch()
        if epoch is None:
            self.skipTest("no commit date and no SOURCE_DATE_EPOCH: the dates are the files'")
        with tempfile.TemporaryDirectory(prefix="worker-reproducible-") as tmp:
            copy = os.path.join(tmp, "another", "checkout")
            copy_checkout(copy)
            # Another packager too: a strict umask, another time zone.
            env = os.environ | {"SOURCE_DATE_EPOCH": epoch, "TZ": "Pacific/Kiritimati"}
            run = subprocess.run([os.path.join(copy, "scripts/package"), "--no-setup"],
                                 cwd=copy, env=env, stdin=subprocess.DEVNULL,
                                 preexec_fn=lambda: os.umask(0o077),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(run.returncode, 0, run.stdout[-4000:])
            for layout in packages.LAYOUTS:
                again = os.path.join(copy, "packages", os.path.basename(layout.path))
                with self.subTest(package=layout.name):
                    with open(layout.path, "rb") as f, open(again, "rb") as g:
                        same = f.read() == g.read()
                    if not same:
                        self.fail(f"{os.path.basename(layout.path)} differs; members: "
                                  f"{differences(layout.path, again)}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
