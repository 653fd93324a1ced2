#!/usr/bin/env python3
"""Timed run of the built-in sample on lavapipe: frames per second, and CPU time per frame of
the runtime's own threads (command processor, rasterizer, caches, VideoOut, recorder) beside
the CPU time of lavapipe's threads drawing the same frames.

    python3 bench/sample/time_sample.py [build folder] [runs]

Runs the 600-frame image without a window, vblank at 1000 Hz so that pacing does not bound
the rate, the pipelines warm in the disk cache (one run first to fill it). Per-thread CPU
times are read from /proc every 20 ms while the process lives; lavapipe's threads are those
Mesa names "llvmpipe-N". The guest's own thread (building command buffers) is counted apart.
Reports figures only; it never fails on time.
"""
import os
import subprocess
import sys
import tempfile
import time

FRAMES = 600


def sample_threads(pid, seen):
    """Updates seen[tid] = (name, cpu seconds) from /proc/<pid>/task."""
    ticks = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
        seen[tid] = (name, cpu)


def run(build, user, env):
    image = os.path.join(build, "samples/sample/sample_timed_image.bin")
    command = [os.path.join(build, "runtime/duskrend"), image, "--user", user, "--timeout", "300"]
    seen = {}
    start = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
    main_tid = str(child.pid)
    while child.poll() is None:
        sample_threads(child.pid, seen)
        time.sleep(0.02)
    wall = time.monotonic() - start
    out = child.stdout.read()
    if child.returncode != 0 or f"duskrend sample: {FRAMES} frames" not in out:
        sys.exit(f"time_sample: the run failed (exit {child.returncode})\n{out}")
    lavapipe = sum(cpu for name, cpu in seen.values() if name.startswith("llvmpipe"))
    guest = sum(cpu for tid, (name, cpu) in seen.items() if tid == main_tid)
    runtime = sum(cpu for tid, (name, cpu) in seen.items()
                  if not name.startswith("llvmpipe") and tid != main_tid)
    by_name = {}
    for tid, (name, cpu) in seen.items():
        if not name.startswith("llvmpipe") and tid != main_tid:
            by_name[name] = by_name.get(name, 0.0) + cpu
    return wall, runtime, lavapipe, guest, by_name


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    env = dict(os.environ, DUSKREND_GPU_HEADLESS="1", DUSKREND_READBACK_LINEAR="1",
               DUSKREND_VBLANK_HZ="1000")
    env.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json")
    with tempfile.TemporaryDirectory() as user:
        run(build, user, env)  # fills the disk cache
        for _ in range(runs):
            wall, runtime, lavapipe, guest, by_name = run(build, user, env)
            ms = 1000.0 / FRAMES
            print(f"{FRAMES} frames in {wall:.2f} s: {FRAMES / wall:.1f} fps; CPU per frame: "
                  f"runtime {runtime * ms:.3f} ms, lavapipe {lavapipe * ms:.3f} ms, "
                  f"guest {guest * ms:.3f} ms "
                  f"(runtime/lavapipe {runtime / max(lavapipe, 1e-9):.2f})")
            top = sorted(by_name.items(), key=lambda item: -item[1])[:6]
            print("  runtime threads: " +
                  ", ".join(f"{name} {cpu * ms:.3f} ms" for name, cpu in top))


if __name__ == "__main__":
    main()
