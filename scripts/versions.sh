# The versions the project is built with, named once: the engine release and
# its package's integrity, and the clang of the fuzz build, whose runtime
# package must match it. Sourced by the other scripts once they have set $root;
# CMakeLists.txt reads the same lines.
engine_version=1.13.8
engine_integrity='sha512-6plnhjagsSeTntCgnlag86hWbs/uZE9Crms1LgOb68/1nKsIQjMd+WG519m+aPwT6TrsBOiEMzrx41t8sL5L5g=='
clang_version=14
# Where scripts/setup unpacks the engine; the libraries are in $engine_dir:
# libsherpa-onnx-c-api.so and libonnxruntime.so.
engine_home="$root/.deps/sherpa-onnx-$engine_version"
engine_dir="$engine_home/package"
# The virtual environment of what only PyPI has (scripts/python-requirements.txt),
# made from Debian's python3, so that it sees Debian's python3-* packages too.
venv_dir="$root/.deps/venv"
venv_python="$venv_dir/bin/python3"
