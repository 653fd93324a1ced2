#!/usr/bin/env bash
# Installs the dependencies, builds duskrend and runs it on its built-in sample. The sample
# guest ends the process with exit code 7 on purpose; that code means the run worked.
# DUSKREND_SKIP_BUILD=1 runs an already built tree without installing or building.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${DUSKREND_BUILD_DIR:-$here/build}"
sample_exit_code=7
if [ "${DUSKREND_SKIP_BUILD:-0}" != 1 ]; then
  bash "$here/scripts/install-deps.sh"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "${DUSKREND_JOBS:-$(nproc)}" --target duskrend sample_image
fi
set +e
"$build/runtime/duskrend" "$build/samples/sample.bin" --cpu-only
code=$?
set -e
if [ "$code" -eq "$sample_exit_code" ]; then
  echo "run-sample: the sample ran and ended with its own exit code $sample_exit_code: duskrend works"
  exit 0
fi
echo "run-sample: FAILED: duskrend exited with code $code; the sample ends with $sample_exit_code" >&2
exit 1
