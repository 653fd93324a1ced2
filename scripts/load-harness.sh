#!/usr/bin/env bash
# Runs a command K times on a machine made busier than its cores: N busy loops and the command
# pinned to the same few cores. Prints each run's exit code and time (and the last lines of a
# failed run's output), then the count of runs by exit code; exits 0 only when every run exited 0.
#
#   bash scripts/load-harness.sh [-n busy] [-c cores] [-k runs] [-t seconds] [--xvfb] -- command...
#
# -n  busy loops beside the command (default 4)
# -c  the cores, as taskset takes them (default 0,1)
# -k  runs (default 10)
# -t  seconds a run may take before it is ended and counted as exit 124 (default 300)
# --xvfb  starts one private Xvfb display for all runs and sets DISPLAY, so that the command
#         opens its window there
# --stacks DIR  when a run's processor time stops growing for -s seconds (a stall: every thread
#         blocked), writes every thread's stack of it with gdb to DIR/run-<i>.stacks, once a run
# -s  seconds of stall before the stacks are written (default 6)
# --sample  the command is the built-in sample's 600-frame image (build/ or DUSKREND_BUILD_DIR),
#           headless unless --xvfb, its vblank at 1000 Hz, as bench/sample/time_sample.py runs it
#
# The environment passes through, so thread switches go in front:
#   DUSKREND_PREP_WORKERS=0 bash scripts/load-harness.sh -k 30 --sample
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
busy=4
cores=0,1
runs=10
limit=300
xvfb=0
sample=0
stacks=""
stall=6
while [ $# -gt 0 ]; do
  case "$1" in
    -n) busy=$2; shift 2 ;;
    -c) cores=$2; shift 2 ;;
    -k) runs=$2; shift 2 ;;
    -t) limit=$2; shift 2 ;;
    --xvfb) xvfb=1; shift ;;
    --sample) sample=1; shift ;;
    --stacks) stacks=$2; shift 2 ;;
    -s) stall=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

pids=()
run_log=$(mktemp)
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  if [ -n "${user_dir:-}" ]; then
    rm -rf "$user_dir"
  fi
  rm -f "$run_log"

}
trap cleanup EXIT

if [ "$sample" = 1 ]; then
  build="${DUSKREND_BUILD_DIR:-$here/build}"
  user_dir=$(mktemp -d)
  export DUSKREND_READBACK_LINEAR=1 DUSKREND_VBLANK_HZ=${DUSKREND_VBLANK_HZ:-1000}
  if [ "$xvfb" = 0 ]; then
    export DUSKREND_GPU_HEADLESS=1
  fi
  set -- "$build/runtime/duskrend" "$build/samples/sample/sample_timed_image.bin" \
    --user "$user_dir" --timeout "$limit"
fi
if [ $# -eq 0 ]; then
  echo "load-harness: no command given" >&2
  exit 2
fi

if [ "$xvfb" = 1 ]; then
  display=$(( 90 + RANDOM % 400 ))
  Xvfb ":$display" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.05
  done
fi

for _ in $(seq "$busy"); do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  pids+=($!)
done

# Polls the run's processor time each second; when it grew by less than a tenth of a second in
# $stall seconds, writes every thread's stack to $2 (only the first stall of a run).
watch_stall() {
  local runner=$1 out=$2 pid="" last=-1 quiet=0 now started
  started=$(date +%s)
  mkdir -p "$(dirname "$out")"
  while kill -0 "$runner" 2>/dev/null; do
    sleep 1
    [ -n "$pid" ] || pid=$(pgrep -P "$runner" | head -n 1) || true
    [ -n "$pid" ] || continue
    now=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || break
    # Ticks of a hundredth of a second; the reference moves only while the run is busy.
    if [ "$last" -lt 0 ] || [ $(( now - last )) -ge 10 ]; then
      last=$now
      quiet=0
    else
      quiet=$(( quiet + 1 ))
    fi
    if [ "$quiet" -ge "$stall" ]; then
      # The time limit must not end the run while its stacks are taken (gdb is slow on a busy
      # machine): its timer is held and fires, if due, once they are written.
      kill -STOP "$runner" 2>/dev/null || true
      # Each thread's name, state and kernel wait first: quick, and there even when the run
      # ends before gdb is attached.
      for task in /proc/"$pid"/task/*; do
        echo "$(cat "$task/comm" 2>/dev/null) $(awk '{print $3}' "$task/stat" 2>/dev/null)" \
          "$(cat "$task/wchan" 2>/dev/null)"
      done >"$out" 2>/dev/null
      if command -v gdb >/dev/null; then
        gdb -batch -nx -q -p "$pid" -ex 'set pagination off' -ex 'thread apply all bt' \
          >>"$out" 2>&1 || true
      fi
      if kill -0 "$pid" 2>/dev/null; then
        echo "    stalled $(( $(date +%s) - started )) s into the run: stacks in $out"
      else
        echo "    stalled $(( $(date +%s) - started )) s into the run, ended before its stacks"
      fi
      kill -CONT "$runner" 2>/dev/null || true
      return
    fi
  done
}

echo "load-harness: $runs runs on cores $cores beside $busy busy loops: $*"
declare -A counts
failed=0
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  set +e
  timeout --kill-after=10 "$limit" taskset -c "$cores" "$@" >"$run_log" 2>&1 &
  runner=$!
  if [ -n "$stacks" ]; then
    watch_stall "$runner" "$stacks/run-$i.stacks"
  fi
  wait "$runner"
  code=$?
  set -e
  tenths=$(( ($(date +%s%N) - start) / 100000000 ))
  printf 'run %d: exit %d, %d.%d s\n' "$i" "$code" $(( tenths / 10 )) $(( tenths % 10 ))
  counts[$code]=$(( ${counts[$code]:-0} + 1 ))
  if [ "$code" -ne 0 ]; then
    failed=$(( failed + 1 ))
    # What the failed run said last, to tell a stall from a stop.
    tail -n 5 "$run_log" | sed 's/^/    /'
  fi
done
for code in "${!counts[@]}"; do
  echo "load-harness: exit $code: ${counts[$code]} of $runs"
done
echo "load-harness: $failed of $runs runs failed"
[ "$failed" -eq 0 ]
