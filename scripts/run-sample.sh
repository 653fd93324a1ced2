#!/usr/bin/env bash
# Installs the dependencies, builds duskrend and runs it on its built-in sample: a guest that
# draws a textured quad and a compute-moved triangle through GnmDriver and VideoOut for a fixed
# number of frames on the machine's Vulkan device, in a window when a display exists, else
# without one (the same GPU work). The last presented frame is written as a PNG;
# the script prints its path and the frame count, and exits 0 only when the sample ran to its
# own end (exit 0, its frame line, the PNG written).
# DUSKREND_SKIP_BUILD=1 runs an already built tree without installing or building.
# DUSKREND_SAMPLE_PNG names the PNG (default <build>/samples/sample-last-frame.png);
# DUSKREND_SAMPLE_USER the user folder holding the disk shader cache (default
# <build>/samples/user): a second run finds every pipeline there. DUSKREND_SAMPLE_IMAGE runs
# another boot image in the sample's place (the tests' damaged one).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${DUSKREND_BUILD_DIR:-$here/build}"
if [ "${DUSKREND_SKIP_BUILD:-0}" != 1 ]; then
  bash "$here/scripts/install-deps.sh"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "${DUSKREND_JOBS:-$(nproc)}" --target duskrend sample_image
fi
png="${DUSKREND_SAMPLE_PNG:-$build/samples/sample-last-frame.png}"
user="${DUSKREND_SAMPLE_USER:-$build/samples/user}"
mkdir -p "$user" "$(dirname "$png")"
rm -f "$png"
# In a window when a display exists, else without one; the GPU work is the same.
headless=1
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  headless=0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
DUSKREND_GPU_HEADLESS=$headless DUSKREND_READBACK_LINEAR=1 DUSKREND_CAPTURE_PNG="$png" \
  "$build/runtime/duskrend" "${DUSKREND_SAMPLE_IMAGE:-$build/samples/sample.bin}" --user "$user" \
  --timeout "${DUSKREND_SAMPLE_TIMEOUT:-120}" | tee "$log"
code=${PIPESTATUS[0]}
set -e
frames=$(sed -n 's/^duskrend sample: \([0-9]*\) frames drawn and flipped$/\1/p' "$log")
if [ "$code" -ne 0 ]; then
  echo "run-sample: FAILED: duskrend exited with code $code before the sample's end" >&2
  exit 1
fi
if [ -z "$frames" ]; then
  echo "run-sample: FAILED: the sample ended without its frame line" >&2
  exit 1
fi
if [ ! -s "$png" ]; then
  echo "run-sample: FAILED: no picture was written to $png" >&2
  exit 1
fi
echo "run-sample: $frames frames drawn and presented; the last one is $png"
