#!/usr/bin/env python3
"""Timed runs of the built-in sample on lavapipe, each figure beside a peer of the same run:

- start-up: process start to the guest's first instruction (the runtime's "Entering original
  x86-64 code" line) beside `duskrend --vulkan-only`, which creates the Vulkan instance and
  device alone (and submits one copy); both are started in turn several times (--starts) and
  the medians are compared, since one start on a loaded machine varies by a factor of two;
- frame rate at 60 Hz: frames per second over the vblank rate, and the path of a frame in
  vblanks (the guest's submit after the previous flip event, then after the submit: command
  processor, recorder, end of pipe, flip prepared, flip at vblank, flip event;
  DUSKREND_FRAME_PATH) over the run's last 100 frames;
- frame rate at 1000 Hz (pacing does not bound it): frames per second, and CPU time per frame of
  the runtime's own threads (those it names) beside lavapipe's ("llvmpipe-N", and the threads
  that keep the program's name: lavapipe's queue thread, which runs the submitted work, is one)
  and the guest's;
- resident memory of the sample: the peak and the figure at exit;
- per draw: a steady-state draw through the rasterizer beside the same draw's Vulkan calls
  re-recorded, in one run of bench/rasterizer/draw_record_bench (when it is built), directly and
  through the recorder thread, with the Vulkan calls the draw itself still makes.

    python3 bench/sample/time_sample.py [build folder] [runs] [--starts N] [--busy N] [--memory]

--starts N  the start-up pairs (default 7): each one start of `--vulkan-only` and one of the
          8-frame sample, alternately first.
--busy N  runs the 60 Hz figure once more beside N busy loops on the processors this script may
          use (the sample uses the same ones), and says the machine's load.
--pipe    also runs the 60 Hz and 1000 Hz figures with the draw pipe forced off and on
          (DUSKREND_DRAW_PIPE=0 and =1), each beside the default of the same round.
--memory  runs the 3,000-frame sample (at 1000 Hz) and prints its peak resident memory and what
          holds it at the end: the resident bytes of its mappings, largest first (guest memory,
          the C heap, lavapipe's device memory, libraries), read from /proc/<pid>/smaps, and
          beside it the runtime's own table of its pools and caches after the last frame
          (DUSKREND_MEMORY_STATS).

The pipelines are warm in the disk cache (one run first to fill it). Per-thread CPU times and
resident memory are read from /proc every 20 ms while the process lives. Reports figures only;
it never fails on time.
"""
import argparse
import json
import os
import statistics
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


def resident_by_mapping(pid):
    """{mapping name: resident KiB} from /proc/<pid>/smaps; anonymous mappings by their size."""
    table = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if "-" in fields[0] and not fields[0].endswith(":"):
                    start, end = (int(x, 16) for x in fields[0].split("-"))
                    path = " ".join(fields[5:]) if len(fields) > 5 else ""
                    if not path:
                        size = (end - start) >> 20
                        path = f"[anonymous, {size} MiB mappings]" if size else \
                            "[anonymous, under 1 MiB]"
                    name = path
                elif fields[0] == "Rss:" and name is not None:
                    table[name] = table.get(name, 0) + int(fields[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    return table


def vulkan_alone(build, env):
    """Wall time from process start to `--vulkan-only`'s report, which follows the instance and
    device creation and one submitted copy (its exit and teardown are not counted)."""
    start = time.monotonic()
    child = subprocess.Popen([os.path.join(build, "runtime/duskrend"), "--vulkan-only"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    reported = None
    for line in child.stdout:
        if reported is None and line.startswith("Vulkan: "):
            reported = time.monotonic() - start
    if child.wait() != 0 or reported is None:
        raise RuntimeError(f"duskrend --vulkan-only failed (exit {child.returncode})")
    return reported


def run(build, user, env, image_name="sample_timed_image.bin", frames=FRAMES, mappings=None,
        pools=None, path=None):
    image = os.path.join(build, "samples/sample", image_name)  # an absolute name stays as it is
    command = [os.path.join(build, "runtime/duskrend"), image, "--user", user, "--timeout", "600"]
    seen = {}
    memory = {}
    last_table = 0.0
    start = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
    reader = Output(child.stdout, child.pid)
    reader.start()
    main_tid = str(child.pid)
    while child.poll() is None:
        sample_threads(child.pid, seen)
        resident_mb(child.pid, memory)
        # The mapping table once a second, and as the guest ends (before the teardown).
        if mappings is not None and (time.monotonic() - last_table > 1.0 or
                                     (reader.done and "final" not in mappings)):
            table = resident_by_mapping(child.pid)
            if table:
                mappings["table"] = table
                if reader.done:
                    mappings["final"] = True
            last_table = time.monotonic()
        time.sleep(0.02)
    wall = time.monotonic() - start
    reader.join()
    out = "".join(reader.lines)
    if path is not None:
        path[:] = [line for line in reader.lines if line.startswith("Frame path")][-1:]
    if pools is not None:
        # The last table the runtime printed: its heading and the lines after it.
        pools.clear()
        for line in reader.lines:
            if line.startswith("Memory pools after"):
                pools[:] = [line]
            elif line.startswith("Memory: ") and pools:
                pools.append(line)
    entered = (reader.entered - start) if reader.entered else float("nan")
    # The frames: from the guest's start to its closing line, without the teardown.
    frames_time = (reader.done - reader.entered) if reader.done and reader.entered else wall
    memory["entry"] = reader.memory_at_entry.get("VmRSS", 0)
    if child.returncode != 0 or f"duskrend sample: {frames} frames" not in out:
        # Start-up and memory are still reported; the frame figures are not.
        print(f"time_sample: the run failed (exit {child.returncode})")
        frames_time = float("nan")
    lavapipe = sum(cpu for name, cpu in seen.values() if name.startswith("llvmpipe"))
    guest = sum(cpu for tid, (name, cpu) in seen.items() if tid == main_tid)
    # The runtime names every thread it starts; a thread that keeps the program's name was
    # started by a library, lavapipe's queue thread (which runs the submitted work) among them.
    runtime = sum(cpu for tid, (name, cpu) in seen.items() if is_runtime_thread(name))
    unnamed = sum(cpu for tid, (name, cpu) in seen.items()
                  if tid != main_tid and not name.startswith("llvmpipe") and
                  not is_runtime_thread(name))
    by_name = {}
    for tid, (name, cpu) in seen.items():
        if is_runtime_thread(name):
            by_name[name] = by_name.get(name, 0.0) + cpu
    return frames_time, (runtime, unnamed), lavapipe, guest, by_name, entered, memory


def is_runtime_thread(name):
    return name.startswith(("duskrend:", "Vexel:", "runner:"))


class BusyLoops:
    """N shell loops that never sleep, on the processors this script may use."""

    def __init__(self, count):
        self.count = count
        self.children = []

    def __enter__(self):
        cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
        for _ in range(self.count):
            self.children.append(subprocess.Popen(
                ["taskset", "-c", cores, "sh", "-c", "while :; do :; done"]))
        return self

    def __exit__(self, *exc):
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


def startup(build, user, base, starts):
    """Medians of `starts` start-ups to the guest and of as many --vulkan-only runs, taken in
    pairs (which one goes first alternates), so that both see the same load."""
    # The 8-frame sample when it is built: its frames do not matter here.
    short = os.path.abspath(os.path.join(build, "samples/sample.bin"))
    image, frames = (short, 8) if os.path.exists(short) else ("sample_timed_image.bin", FRAMES)
    env = dict(base, DUSKREND_VBLANK_HZ="1000")
    guest, alone = [], []
    for i in range(starts):
        for vulkan_first in ((True, False) if i % 2 == 0 else (False, True)):
            if vulkan_first:
                alone.append(vulkan_alone(build, base))
            else:
                guest.append(run(build, user, env, image, frames)[5])
    ratios = sorted(g / a for g, a in zip(guest, alone))
    g, a = statistics.median(guest), statistics.median(alone)
    print(f"start-up to the guest {g:.2f} s (median of {starts}; {min(guest):.2f}-{max(guest):.2f}), "
          f"Vulkan instance and device alone {a:.2f} s ({min(alone):.2f}-{max(alone):.2f}): "
          f"ratio of the medians {g / a:.2f}; of each pair {ratios[0]:.2f}-{ratios[-1]:.2f}")


def print_60hz(frames, label, path):
    fps = FRAMES / frames
    print(f"60 Hz{label}: {FRAMES} frames in {frames:.2f} s after the guest started: "
          f"{fps:.1f} fps, {fps / 60.0:.3f} of the vblank rate")
    for line in path:
        print("  " + line.rstrip())


def memory_run(build, user, base):
    frames = 3000
    mappings = {}
    pools = []
    _, _, _, _, _, _, memory = run(build, user, dict(base, DUSKREND_VBLANK_HZ="1000",
                                                     # The guest ends the process at once
                                                     # after its last frame: the table comes
                                                     # one frame before.
                                                     DUSKREND_MEMORY_STATS=str(frames - 1)),
                                   "sample_long_image.bin", frames, mappings, pools)
    print(f"{frames} frames: resident memory peak {memory.get('VmHWM', 0):.0f} MiB, "
          f"at exit {memory.get('VmRSS', 0):.0f} MiB; resident by mapping as the guest ended:")
    table = mappings.get("table", {})
    total = sum(table.values())
    for name, kib in sorted(table.items(), key=lambda item: -item[1])[:14]:
        print(f"  {kib / 1024.0:8.1f} MiB  {name}")
    rest = total - sum(kib for _, kib in sorted(table.items(), key=lambda item: -item[1])[:14])
    print(f"  {rest / 1024.0:8.1f} MiB  (the other {max(len(table) - 14, 0)} mappings)")
    print(f"  {total / 1024.0:8.1f} MiB  in all")
    # The runtime's pools are mostly address space that only becomes resident where touched: the
    # Vulkan allocations live in the driver's memfd mappings, the zeroed-page tables and the C
    # heap in anonymous ones; code is the program and its libraries.
    kinds = {"code (program and libraries)": 0, "Vulkan device memory (memfd)": 0,
             "heap and anonymous (tables, records, driver objects)": 0}
    for name, kib in table.items():
        if name.startswith("/memfd:"):
            kinds["Vulkan device memory (memfd)"] += kib
        elif name.startswith("/") or name.startswith("[v"):
            kinds["code (program and libraries)"] += kib
        else:
            kinds["heap and anonymous (tables, records, driver objects)"] += kib
    print("resident by kind: " + "; ".join(f"{name} {kib / 1024.0:.1f} MiB"
                                             for name, kib in kinds.items()))
    print("the runtime's pools and caches (reserved, used, count):" if pools else
          "the runtime printed no pool table")
    for line in pools:
        print("  " + line.rstrip())


def per_draw(build):
    bench = os.path.join(build, "bench", "rasterizer", "draw_record_bench")
    if not os.access(bench, os.X_OK):
        print(f"per draw: {bench} is not built")
        return
    # The benchmark prints its own lines on stdout: the figures come through a file.
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run(
            [bench, "--benchmark_filter=^BM_(PeerDrawCalls|DrawThroughRasterizer/real_time|"
             "DrawThroughRasterizerDirect/real_time)$", f"--benchmark_out={out.name}",
             "--benchmark_out_format=json"],
            capture_output=True, text=True,
            env=dict(os.environ, GALLIUM_OVERRIDE_CPU_CAPS=os.environ.get(
                "GALLIUM_OVERRIDE_CPU_CAPS", "avx")))
        if done.returncode != 0:
            print(f"per draw: draw_record_bench failed (exit {done.returncode})")
            return
        rows = {row["name"].split("/")[0]: row for row in json.load(out)["benchmarks"]}
    peer = rows.get("BM_PeerDrawCalls", {})
    for name, label in (("BM_DrawThroughRasterizerDirect", "directly"),
                        ("BM_DrawThroughRasterizer", "through the recorder thread")):
        row = rows.get(name)
        if row is None or not peer:
            continue
        print(f"per draw, {label}: {row['cpu_per_draw_ns'] / 1000.0:.2f} us of CPU beside "
              f"{peer['cpu_per_draw_ns'] / 1000.0:.2f} us for the same draw's "
              f"{peer['vk_calls']:.0f} Vulkan calls re-recorded: {row['x_peer']:.2f} x; "
              f"the draw records {row['vk_calls']:.2f} calls")


def pipe_rounds(build, user, base, default_seconds):
    """The sample with the draw pipe forced off and on, beside the default's 1000 Hz time."""
    for setting in ("0", "1"):
        forced = dict(base, DUSKREND_DRAW_PIPE=setting)
        frames, _, _, _, _, _, _ = run(build, user, dict(forced, DUSKREND_VBLANK_HZ="60",
                                                        DUSKREND_FRAME_PATH="100"), path=[])
        at_1000, (runtime, _), _, _, _, _, _ = run(build, user,
                                                   dict(forced, DUSKREND_VBLANK_HZ="1000"))
        print(f"DUSKREND_DRAW_PIPE={setting}: 60 Hz {FRAMES / frames / 60.0:.3f} of the vblank "
              f"rate; 1000 Hz {FRAMES / at_1000:.1f} fps, runtime CPU "
              f"{runtime * 1000.0 / FRAMES:.3f} ms/frame (the default's time "
              f"{default_seconds / at_1000:.2f} of this)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--starts", type=int, default=7)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--pipe", action="store_true")
    args = parser.parse_args()
    build = args.build
    runs = args.runs
    base = dict(os.environ, DUSKREND_GPU_HEADLESS="1", DUSKREND_READBACK_LINEAR="1")
    base.pop("DUSKREND_DRAW_PIPE", None)
    base.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json")
    ms = 1000.0 / FRAMES
    with tempfile.TemporaryDirectory() as user:
        run(build, user, dict(base, DUSKREND_VBLANK_HZ="1000"))  # fills the disk cache
        if args.memory:
            memory_run(build, user, base)
        if args.starts > 0:
            startup(build, user, base, args.starts)
        at_60 = dict(base, DUSKREND_VBLANK_HZ="60", DUSKREND_FRAME_PATH="100")
        for _ in range(runs):
            path = []
            frames, _, _, _, _, entered, memory = run(build, user, at_60, path=path)
            print(f"start-up to the guest {entered:.2f} s; resident memory at the guest's start "
                  f"{memory.get('entry', 0):.0f} MiB, peak "
                  f"{memory.get('VmHWM', 0):.0f} MiB, at exit {memory.get('VmRSS', 0):.0f} MiB")
            print_60hz(frames, f" (load {os.getloadavg()[0]:.1f})", path)
            if args.busy:
                with BusyLoops(args.busy):
                    frames, _, _, _, _, _, _ = run(build, user, at_60, path=path)
                    load = os.getloadavg()[0]
                print_60hz(frames, f" beside {args.busy} busy loops (load {load:.1f})", path)
            frames, (runtime, unnamed), lavapipe, guest, by_name, entered, _ = run(
                build, user, dict(base, DUSKREND_VBLANK_HZ="1000"))
            print(f"1000 Hz: {FRAMES} frames in {frames:.2f} s after the guest started: "
                  f"{FRAMES / frames:.1f} fps; CPU per frame: "
                  f"runtime {runtime * ms:.3f} ms, lavapipe {lavapipe * ms:.3f} ms "
                  f"(its llvmpipe threads) + {unnamed * ms:.3f} ms (library threads without "
                  f"a name of their own, its queue thread among them), guest {guest * ms:.3f} ms "
                  f"(runtime/lavapipe {runtime / max(lavapipe + unnamed, 1e-9):.2f})")
            top = sorted(by_name.items(), key=lambda item: -item[1])[:6]
            print("  runtime threads: " +
                  ", ".join(f"{name} {cpu * ms:.3f} ms" for name, cpu in top))
            if args.pipe:
                pipe_rounds(build, user, base, frames)
            per_draw(build)


if __name__ == "__main__":
    main()
