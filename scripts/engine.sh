# The engine release the program is built against and where scripts/setup
# unpacks it; sourced by the other scripts once they have set $root.
engine_version=1.13.8
engine_integrity='sha512-6plnhjagsSeTntCgnlag86hWbs/uZE9Crms1LgOb68/1nKsIQjMd+WG519m+aPwT6TrsBOiEMzrx41t8sL5L5g=='
engine_home="$root/.deps/sherpa-onnx-$engine_version"
# The libraries: libsherpa-onnx-c-api.so and libonnxruntime.so.
engine_dir="$engine_home/package"
