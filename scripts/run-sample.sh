#!/usr/bin/env bash
# Installs the dependencies, builds duskrend and runs it on its built-in sample.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${DUSKREND_BUILD_DIR:-$here/build}"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "${DUSKREND_JOBS:-$(nproc)}" --target duskrend sample_image
set +e
"$build/runtime/duskrend" "$build/samples/sample.bin" --cpu-only
code=$?
set -e
echo "duskrend exited with code $code"
exit $code
