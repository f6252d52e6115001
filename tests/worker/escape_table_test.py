#!/usr/bin/python3
"""The committed escape table against the one its generator makes from this
machine's Unicode Character Database (Debian's unicode-data, or the folder in
WORKER_TEST_UNICODE_DIR), byte for byte. The table is pinned to one Unicode
version, so the data can only check it when it is of that version; otherwise
the test exits with SKIPPED, which CTest reports as skipped, saying why."""

import difflib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "src", "worker")
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)

import make_escape_table  # noqa: E402

PINNED_VERSION = "15.0.0"
SKIPPED = 77  # SKIP_RETURN_CODE in CMakeLists.txt
GENERATOR = os.path.join(SCRIPTS, "make_escape_table.py")
COMMITTED = os.path.join(SOURCE, "escape_table.h")


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def main():
    data = os.environ.get("WORKER_TEST_UNICODE_DIR", "/usr/share/unicode")
    unicode_data = os.path.join(data, "UnicodeData.txt")
    core_properties = os.path.join(data, "DerivedCoreProperties.txt")
    for path in (unicode_data, core_properties):
        if not os.path.isfile(path):
            skip(f"{path} is missing (package unicode-data)")
    version = make_escape_table.stated_version(core_properties)
    if version != PINNED_VERSION:
        skip(f"{core_properties} is Unicode {version or '(no version stated)'}, "
             f"the table is pinned to {PINNED_VERSION}")

    with tempfile.TemporaryDirectory() as folder:
        made = os.path.join(folder, "escape_table.h")
        subprocess.run([sys.executable, "-B", GENERATOR, unicode_data, core_properties, made],
                       check=True)
        with open(made, "rb") as f:
            expected = f.read()
    with open(COMMITTED, "rb") as f:
        committed = f.read()
    if committed != expected:
        diff = difflib.unified_diff(expected.decode().splitlines(), committed.decode().splitlines(),
                                    f"generated from {data}", COMMITTED, lineterm="", n=1)
        print("\n".join(list(diff)[:60]))
        sys.exit(f"{COMMITTED} is not what {GENERATOR} makes from Unicode {version}")
    print(f"{COMMITTED} is what {GENERATOR} makes from Unicode {version} in {data}")


if __name__ == "__main__":
    main()
