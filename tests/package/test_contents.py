"""What the release archive and the Debian package hold: every file with its
type and mode and nothing else, the Debian package's fields and lintian's
verdict, the licences of the copyright files, library search paths that only
count from the files themselves, and no trace of the checkout in any file."""

import gzip
import os
import re
import subprocess
import tempfile
import unittest

import packages
from packages import NAME

DIR, FILE, EXECUTABLE = ("dir", "0755"), ("file", "0644"), ("file", "0755")


def link(target):
    return ("link", target)


# worker-batch, a module a concept, in lib/; no
# byte-code caches.
BATCH_MODULES = {"lib/worker_batch/": DIR} | {
    f"lib/worker_batch/{name}.py": FILE
    for name in ("__init__", "batch", "command", "cpu_claim", "inputs", "job", "machine", "main",
                 "model", "options",
                 "out_folder", "parallel", "plan", "program", "programs", "shown", "ssh", "stop",
                 "summary")}
# worker-serve's modules, beside worker-batch's, whose planning they share.
SERVE_MODULES = {"lib/worker_serve/": DIR} | {
    f"lib/worker_serve/{name}.py": FILE
    for name in ("__init__", "api_error", "app", "captions", "keys", "main", "metrics",
                 "options", "program", "runs", "sandbox", "transcript", "upload")}
# Path below the archive's folder: what is there.
ARCHIVE_TABLE = {
    "bin/": DIR,
    "bin/ffmpeg-sandbox": EXECUTABLE,
    "bin/ffmpeg-sandbox-exec": EXECUTABLE,
    "bin/ffmpeg-sandbox.bpf": FILE,
    "bin/ffmpeg-sandbox-deny-list.bpf": FILE,
    "bin/worker": EXECUTABLE,
    "bin/worker-batch": EXECUTABLE,
    "bin/worker-captions": EXECUTABLE,
    "bin/worker-serve": EXECUTABLE,
    "lib/": DIR,
    "lib/libonnxruntime.so": FILE,
    "lib/libsherpa-onnx-c-api.so": FILE,
    **BATCH_MODULES,
    **SERVE_MODULES,
    "share/": DIR,
    "share/doc/": DIR,
    f"share/doc/{NAME}/": DIR,
    f"share/doc/{NAME}/README.md": FILE,
    f"share/doc/{NAME}/copyright": FILE,
    f"share/doc/{NAME}/examples/": DIR,
    f"share/doc/{NAME}/examples/transcribe.sbatch": FILE,
    "share/man/": DIR,
    "share/man/man1/": DIR,
    "share/man/man1/worker.1.gz": FILE,
    "share/man/man1/worker-batch.1.gz": FILE,
    "share/man/man1/worker-captions.1.gz": FILE,
    "share/man/man1/worker-serve.1.gz": FILE,
}
# Path below the Debian package's root: what is there.
DEB_TABLE = {
    "lib/": DIR,
    "lib/systemd/": DIR,
    "lib/systemd/system/": DIR,
    "lib/systemd/system/worker-serve.service": FILE,
    "usr/": DIR,
    "usr/bin/": DIR,
    "usr/bin/worker": link(f"../lib/{NAME}/bin/worker"),
    "usr/bin/worker-batch": link(f"../lib/{NAME}/bin/worker-batch"),
    "usr/bin/worker-captions": link(f"../lib/{NAME}/bin/worker-captions"),
    "usr/bin/worker-serve": link(f"../lib/{NAME}/bin/worker-serve"),
    "usr/lib/": DIR,
    f"usr/lib/{NAME}/": DIR,
    f"usr/lib/{NAME}/bin/": DIR,
    f"usr/lib/{NAME}/bin/ffmpeg-sandbox": EXECUTABLE,
    f"usr/lib/{NAME}/bin/ffmpeg-sandbox-exec": EXECUTABLE,
    f"usr/lib/{NAME}/bin/ffmpeg-sandbox.bpf": FILE,
    f"usr/lib/{NAME}/bin/ffmpeg-sandbox-deny-list.bpf": FILE,
    f"usr/lib/{NAME}/bin/worker": EXECUTABLE,
    f"usr/lib/{NAME}/bin/worker-batch": EXECUTABLE,
    f"usr/lib/{NAME}/bin/worker-captions": EXECUTABLE,
    f"usr/lib/{NAME}/bin/worker-serve": EXECUTABLE,
    f"usr/lib/{NAME}/lib/": DIR,
    f"usr/lib/{NAME}/lib/libonnxruntime.so": FILE,
    f"usr/lib/{NAME}/lib/libsherpa-onnx-c-api.so": FILE,
    **{f"usr/lib/{NAME}/{path}": kind for path, kind in (BATCH_MODULES | SERVE_MODULES).items()},
    "usr/share/": DIR,
    "usr/share/doc/": DIR,
    f"usr/share/doc/{NAME}/": DIR,
    f"usr/share/doc/{NAME}/README.md": FILE,
    f"usr/share/doc/{NAME}/changelog.gz": FILE,
    f"usr/share/doc/{NAME}/copyright": FILE,
    f"usr/share/doc/{NAME}/examples/": DIR,
    f"usr/share/doc/{NAME}/examples/transcribe.sbatch": FILE,
    "usr/share/man/": DIR,
    "usr/share/man/man1/": DIR,
    "usr/share/man/man1/worker.1.gz": FILE,
    "usr/share/man/man1/worker-batch.1.gz": FILE,
    "usr/share/man/man1/worker-captions.1.gz": FILE,
    "usr/share/man/man1/worker-serve.1.gz": FILE,
}
# Path below the program tree: the library search path of each ELF file.
SEARCH_PATHS = {
    "bin/worker": ["$ORIGIN/../lib"],
    # It loads none of the engine's libraries.
    "bin/worker-captions": [],
    "bin/ffmpeg-sandbox-exec": [],
    "lib/libsherpa-onnx-c-api.so": ["$ORIGIN"],
    "lib/libonnxruntime.so": ["$ORIGIN"],
}
# Files pattern of the copyright file, below the program tree: its licence.
LICENCES = {
    "bin/worker": "Expat",
    "bin/worker-captions": "Expat",
    "lib/libsherpa-onnx-c-api.so": "Apache-2.0",
    "lib/libonnxruntime.so": "Expat",
}
APACHE = "/usr/share/common-licenses/Apache-2.0"
FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def listing(members):
    """{path: (kind, mode) or ("link", target)}; a directory's path ends with a slash."""
    result = {}
    for member in members:
        if member.isdir():
            result[member.name + "/"] = ("dir", f"{member.mode:04o}")
        elif member.issym():
            result[member.name] = link(member.linkname)
        else:
            result[member.name] = ("file" if member.isfile() else "other", f"{member.mode:04o}")
    return result


def paragraphs(text):
    """The copyright format's paragraphs, each {field: value}; continuation
    lines are kept with their leading space."""
    result = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, key = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        result.append(fields)
    return result


def words(text):
    """The words of a licence text, whatever its layout (the copyright format
    marks an empty line with a dot)."""
    return [w for w in text.split() if w != "."]


def search_paths(path):
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                             check=True).stdout
    found = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
    return [p for entry in found for p in entry.split(":")]


class Packages(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        packages.require_packages()
        cls._tmp = tempfile.TemporaryDirectory(prefix="worker-package-")
        cls.roots = {}
        for layout in packages.LAYOUTS:
            folder = os.path.join(cls._tmp.name, layout.name)
            os.mkdir(folder)
            cls.roots[layout.name] = layout.unpack(folder)
        cls.tables = {"archive": ARCHIVE_TABLE, "deb": DEB_TABLE}

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_files_and_modes_are_those_of_the_table(self):
        for layout in packages.LAYOUTS:
            with self.subTest(package=layout.name):
                self.assertEqual(listing(layout.members()), self.tables[layout.name])

    def test_deb_files_belong_to_root(self):
        for member in packages.DEB_LAYOUT.members():
            with self.subTest(path=member.name):
                self.assertEqual((member.uid, member.gid, member.uname, member.gname),
                                 (0, 0, "root", "root"))

    def test_deb_fields(self):
        fields = paragraphs(subprocess.run(["dpkg-deb", "-f", packages.DEB], capture_output=True,
                                           text=True, check=True).stdout)[0]
        expected = {"Package": NAME, "Version": packages.VERSION, "Architecture": "amd64",
                    "Recommends": "ffmpeg, bubblewrap",
                    "Conflicts": "worker"}
        for field, value in expected.items():
            with self.subTest(field=field):
                self.assertEqual(fields.get(field), value)
        # What dpkg-shlibdeps finds the binaries link against, each with its
        # least version, GNU parallel and Python for worker-batch, and aiohttp
        # for worker-serve.
        depends = [d.strip() for d in fields["Depends"].split(",")]
        unversioned = {"parallel", "python3", "python3-aiohttp"}
        self.assertLessEqual(unversioned, set(depends))
        versioned = [re.fullmatch(r"(\S+) \(>= \S+\)", d) for d in depends
                     if d not in unversioned]
        self.assertTrue(all(versioned), fields["Depends"])
        self.assertLessEqual({"libc6", "libstdc++6", "libgcc-s1"}, {d[1] for d in versioned})

    def test_lintian_reports_no_errors_or_warnings(self):
        run = subprocess.run(["lintian", "--fail-on", "error,warning", packages.DEB],
                             capture_output=True, text=True, timeout=240)
        tags = [line for line in run.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(tags, [], run.stdout)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_library_search_paths_count_from_the_files(self):
        for layout in packages.LAYOUTS:
            for path, expected in SEARCH_PATHS.items():
                with self.subTest(package=layout.name, path=path):
                    elf = os.path.join(self.roots[layout.name], layout.tree, path)
                    self.assertEqual(search_paths(elf), expected)

    def test_no_file_names_the_checkout(self):
        checkout = os.environ["WORKER_SOURCE_DIR"].encode()
        for name, root in self.roots.items():
            for folder, _, files in os.walk(root):
                for file in files:
                    path = os.path.join(folder, file)
                    if os.path.islink(path):
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                    if path.endswith(".gz"):
                        data = gzip.decompress(data)
                    with self.subTest(package=name, path=os.path.relpath(path, root)):
                        self.assertNotIn(checkout, data)

    def test_copyright_names_each_file_with_its_licence(self):
        with open(os.path.join(os.environ["WORKER_SOURCE_DIR"], "LICENSE")) as f:
            own = f.read().split("\n\n", 2)[2]
        with open(APACHE) as f:
            apache = f.read()
        for layout in packages.LAYOUTS:
            with self.subTest(package=layout.name):
                root = self.roots[layout.name]
                with open(os.path.join(root, layout.doc, "copyright")) as f:
                    header, *rest = paragraphs(f.read())
                self.assertEqual(header["Format"], FORMAT)
                files = {p["Files"]: p["License"] for p in rest if "Files" in p}
                texts = {p["License"].split("\n")[0]: p["License"].partition("\n")[2]
                         for p in rest if "Files" not in p}
                expected = {os.path.join(layout.tree, path): licence
                            for path, licence in LICENCES.items()}
                self.assertEqual(files, {"*": "Expat"} | expected)
                for pattern in expected:
                    self.assertTrue(os.path.isfile(os.path.join(root, pattern)), pattern)
                self.assertEqual(sorted(texts), ["Apache-2.0", "Expat"])
                self.assertEqual(words(texts["Expat"]), words(own))
                if layout.name == "deb":
                    # Debian's own copy, which lintian asks for.
                    self.assertIn(APACHE, texts["Apache-2.0"])
                else:
                    self.assertEqual(words(texts["Apache-2.0"]), words(apache))


if __name__ == "__main__":
    unittest.main(verbosity=2)
