#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${DUSKREND_BUILD_DIR:-$here/build}"
jobs="${DUSKREND_JOBS:-$(nproc)}"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
# lavapipe's AVX-512 code crashes while sampling images and widens its subgroups: the test
# device runs AVX2 code on every host (the Vulkan test harness sets the same).
export GALLIUM_OVERRIDE_CPU_CAPS="${GALLIUM_OVERRIDE_CPU_CAPS:-avx}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
