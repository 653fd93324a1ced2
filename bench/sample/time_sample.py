#!/usr/bin/env python3
"""Timed runs of the built-in sample on lavapipe, each figure beside a peer of the same run:

- start-up: process start to the guest's first instruction (the runtime's "Entering original
  x86-64 code" line) beside `duskrend --vulkan-only`, which creates the Vulkan instance and
  device alone;
- frame rate at 60 Hz: frames per second over the vblank rate;
- frame rate at 1000 Hz (pacing does not bound it): frames per second, and CPU time per frame of
  the runtime's own threads beside lavapipe's ("llvmpipe-N") and the guest's;
- resident memory of the sample: the peak and the figure at exit.

    python3 bench/sample/time_sample.py [build folder] [runs]

The pipelines are warm in the disk cache (one run first to fill it). Per-thread CPU times and
resident memory are read from /proc every 20 ms while the process lives. Reports figures only;
it never fails on time.
"""
import os
import subprocess
import sys
import tempfile
import threading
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


def resident_mb(pid, fields):
    """Updates fields["VmRSS"/"VmHWM"] (MiB) from /proc/<pid>/status."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0]) / 1024.0
    except (FileNotFoundError, ProcessLookupError):
        pass


class Output(threading.Thread):
    """Reads the child's output, noting when the guest is entered."""

    def __init__(self, stream, pid):
        super().__init__(daemon=True)
        self.stream = stream
        self.pid = pid
        self.memory_at_entry = {}
        self.lines = []
        self.entered = None
        self.done = None

    def run(self):
        for line in self.stream:
            if self.entered is None and line.startswith("Entering original x86-64 code"):
                self.entered = time.monotonic()
                resident_mb(self.pid, self.memory_at_entry)
            if self.done is None and line.startswith("duskrend sample:"):
                self.done = time.monotonic()
            self.lines.append(line)


def vulkan_alone(build, env):
    """Wall time of creating the Vulkan instance and device alone."""
    start = time.monotonic()
    subprocess.run([os.path.join(build, "runtime/duskrend"), "--vulkan-only"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def run(build, user, env):
    image = os.path.join(build, "samples/sample/sample_timed_image.bin")
    command = [os.path.join(build, "runtime/duskrend"), image, "--user", user, "--timeout", "300"]
    seen = {}
    memory = {}
    start = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
    reader = Output(child.stdout, child.pid)
    reader.start()
    main_tid = str(child.pid)
    while child.poll() is None:
        sample_threads(child.pid, seen)
        resident_mb(child.pid, memory)
        time.sleep(0.02)
    wall = time.monotonic() - start
    reader.join()
    out = "".join(reader.lines)
    entered = (reader.entered - start) if reader.entered else float("nan")
    # The frames: from the guest's start to its closing line, without the teardown.
    frames_time = (reader.done - reader.entered) if reader.done and reader.entered else wall
    memory["entry"] = reader.memory_at_entry.get("VmRSS", 0)
    if child.returncode != 0 or f"duskrend sample: {FRAMES} frames" not in out:
        # Start-up and memory are still reported; the frame figures are not.
        print(f"time_sample: the run failed (exit {child.returncode})")
        frames_time = float("nan")
    lavapipe = sum(cpu for name, cpu in seen.values() if name.startswith("llvmpipe"))
    guest = sum(cpu for tid, (name, cpu) in seen.items() if tid == main_tid)
    runtime = sum(cpu for tid, (name, cpu) in seen.items()
                  if not name.startswith("llvmpipe") and tid != main_tid)
    by_name = {}
    for tid, (name, cpu) in seen.items():
        if not name.startswith("llvmpipe") and tid != main_tid:
            by_name[name] = by_name.get(name, 0.0) + cpu
    return frames_time, runtime, lavapipe, guest, by_name, entered, memory


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    base = dict(os.environ, DUSKREND_GPU_HEADLESS="1", DUSKREND_READBACK_LINEAR="1")
    base.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json")
    ms = 1000.0 / FRAMES
    with tempfile.TemporaryDirectory() as user:
        run(build, user, dict(base, DUSKREND_VBLANK_HZ="1000"))  # fills the disk cache
        for _ in range(runs):
            alone = vulkan_alone(build, base)
            frames, _, _, _, _, entered, memory = run(build, user, dict(base, DUSKREND_VBLANK_HZ="60"))
            print(f"start-up to the guest {entered:.2f} s, Vulkan instance and device alone "
                  f"{alone:.2f} s (ratio {entered / alone:.2f}); resident memory at the guest's start "
                  f"{memory.get('entry', 0):.0f} MiB, peak "
                  f"{memory.get('VmHWM', 0):.0f} MiB, at exit {memory.get('VmRSS', 0):.0f} MiB")
            fps = FRAMES / frames
            print(f"60 Hz: {FRAMES} frames in {frames:.2f} s after the guest started: "
                  f"{fps:.1f} fps, {fps / 60.0:.3f} of the vblank rate")
            frames, runtime, lavapipe, guest, by_name, entered, _ = run(
                build, user, dict(base, DUSKREND_VBLANK_HZ="1000"))
            print(f"1000 Hz: {FRAMES} frames in {frames:.2f} s after the guest started: "
                  f"{FRAMES / frames:.1f} fps; CPU per frame: "
                  f"runtime {runtime * ms:.3f} ms, lavapipe {lavapipe * ms:.3f} ms, "
                  f"guest {guest * ms:.3f} ms "
                  f"(runtime/lavapipe {runtime / max(lavapipe, 1e-9):.2f})")
            top = sorted(by_name.items(), key=lambda item: -item[1])[:6]
            print("  runtime threads: " +
                  ", ".join(f"{name} {cpu * ms:.3f} ms" for name, cpu in top))


if __name__ == "__main__":
    main()
